/*
 * Drives the request runner against an emulated service and checks what reaches the final handler,
 * the link callbacks and the wire. Handlers made by recordInto put each call into a shared
 * collector, and finalOutcome waits for the one call a run should give. The emulator supplies
 * faults and a request log, so a test can also prove that something was not sent. The tests at the
 * end need no runner: they check how chains are joined, how token answers are parsed and when the
 * sample requests are refused.
 */
#include "orvanta/sdk/OVSDKAPIManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/sdk/OrvantaExampleAPI.h"
#include "orvanta/sdk/OrvantaURLs.h"
#include "orvanta/sdk/tests/EmulatorSuite.h"
#include "orvanta/testing/ClientCredentialScope.h"
#include "orvanta/testing/TestSupport.h"

namespace OrvantaSDK {
namespace {

using namespace std::chrono_literals;
using OrvantaPlatform::Data;
using OrvantaPlatform::DispatchQueue;
using OrvantaPlatform::Map;
using OrvantaTesting::Collector;
using OrvantaTesting::Fault;
using Options = OVSDKAPIRequestResponseOptions;

// One call of a final handler or link callback, as it arrived.
struct Outcome {
  bool success = false;
  std::optional<Data> data;
  std::optional<Map> json;
  std::optional<std::string> text;
  // Stays 0 when the handler got no response.
  int status = 0;
  OrvantaPlatform::ErrorPtr error;
  // Queue label and thread are taken inside the handler, so they tell where the call was made and
  // not where the test reads it.
  std::string queue;
  std::thread::id thread;
};

// Records every call into a collector the handler shares.
OVSDKAPIResponseHandler recordInto(std::shared_ptr<Collector<Outcome>> calls) {
  // The handler holds the collector by value, so a call that comes after the test body has ended
  // still has somewhere to go. The arguments arrive as references and are copied into the Outcome.
  return [calls](bool success, const std::optional<Data>& data, const std::optional<Map>& json,
                 const std::optional<std::string>& text, const auto& response, const auto& error) {
    calls->add(Outcome{success, data, json, text, response ? response->statusCode() : 0, error,
                       DispatchQueue::currentLabel(), std::this_thread::get_id()});
  };
}

// Each test gets a runner over a fresh session; "bob" asks for a one-time code.
class RequestRunnerTest : public testing::EmulatorSuite {
 protected:
  // Runs once for the suite, with the base set-up first because emulator_ is used right after it.
  // The user is added only when the emulator is up.
  static void SetUpTestSuite() {
    EmulatorSuite::SetUpTestSuite();
    if (emulator_->ok()) emulator_->addUser("bob", "password2", std::string("246810"));
  }

  void SetUp() override {
    EmulatorSuite::SetUp();
    auto configuration = OrvantaPlatform::URLSessionConfiguration::defaultConfiguration();
    manager_ = OVSDKAPIManager::make(OVSDKSessionManager::make(configuration, true));
  }

  // The final handler's single call.
  Outcome finalOutcome(const std::shared_ptr<Collector<Outcome>>& calls) {
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. After
    // a timeout the caller gets an empty Outcome, with success false and status 0, and its own
    // checks go on from there.
    EXPECT_TRUE(calls->waitFor(1, 15s));
    std::this_thread::sleep_for(20ms);  // a second call would show here
    const auto got = calls->values();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? Outcome{} : got.front();
  }

  // fetchUserInfo can return null, for instance for a name with a space, and that null is passed
  // on to the caller.
  OVSDKAPIRequestPtr userRequest(const std::string& name, Options options = Options::All) {
    auto request = OrvantaExampleAPI::fetchUserInfo(name, token_);
    if (request) request->setResponseOptions(options);
    return request;
  }

  // A request whose URL request cannot be built (a space in a query value).
  OVSDKAPIRequestPtr invalidRequest() {
    auto request = userRequest("alice");
    // The parameter itself is accepted; only building the URL request fails. The runner is thus
    // handed a request that is not null and has to find the problem itself.
    EXPECT_TRUE(request->addParameter(OVSDKAPIParameter("q", OrvantaPlatform::Value("a b"))));
    EXPECT_FALSE(request->urlRequest());
    return request;
  }

  std::shared_ptr<OVSDKAPIManager> manager_;
};

TEST_F(RequestRunnerTest, ARequestAnswersOnTheDelegateQueueInTheFormsItAsksFor) {
  struct Row {
    const char* name;
    Options options;
    bool json;
    bool text;
  };
  // The options choose only the parsed forms. The raw data is expected in every row, even for
  // None.
  const Row rows[] = {{"all", Options::All, true, true},
                      {"JSON", Options::JSON, true, false},
                      {"UTF-8", Options::UTF8, false, true},
                      {"none", Options::None, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto calls = std::make_shared<Collector<Outcome>>();
    auto task = manager_->performRequest(userRequest("alice", row.options), recordInto(calls));
    ASSERT_NE(task, nullptr);
    const Outcome out = finalOutcome(calls);
    EXPECT_TRUE(out.success);
    EXPECT_EQ(out.status, 200);
    ASSERT_TRUE(out.data.has_value());
    EXPECT_FALSE(out.data->empty());
    EXPECT_EQ(out.json.has_value(), row.json);
    EXPECT_EQ(out.text.has_value(), row.text);
    // Labels are compared, so this tells queues apart only as far as their labels differ.
    EXPECT_EQ(out.queue, manager_->sessionManager()->session()->delegateQueue()->label());
  }
}

// The success flag means that an HTTP answer arrived, not that its status was good: a 503 gives
// success true and no error, while a dropped connection gives success false and an error in the
// URL domain. Callers must check the status themselves.
TEST_F(RequestRunnerTest, HTTPErrorsArriveAsSuccessAndTransportErrorsAsFailure) {
  emulator_->injectFault("/api/v2/user/alice", Fault{.kind = Fault::Kind::Status, .status = 503});
  auto calls = std::make_shared<Collector<Outcome>>();
  manager_->performRequest(userRequest("alice"), recordInto(calls));
  Outcome out = finalOutcome(calls);
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.status, 503);
  EXPECT_EQ(out.error, nullptr);

  // Removes the 503 so that the dropped connection is the only fault set for this path.
  emulator_->clearFaults();
  emulator_->injectFault("/api/v2/user/alice", Fault{.kind = Fault::Kind::Drop, .dropAfter = 0});
  calls = std::make_shared<Collector<Outcome>>();
  manager_->performRequest(userRequest("alice"), recordInto(calls));
  out = finalOutcome(calls);
  EXPECT_FALSE(out.success);
  ASSERT_NE(out.error, nullptr);
  EXPECT_EQ(out.error->domain, OrvantaPlatform::Error::kURLErrorDomain);
}

TEST_F(RequestRunnerTest, WhatYieldsNoURLRequestFailsAtOnceWithTheRunnerError) {
  struct Row {
    const char* name;
    // Wraps the call so that requests and chains, which go to different overloads, share the
    // checks below.
    std::function<OVSDKAPITaskPtr(OVSDKAPIResponseHandler)> run;
    const char* message;
  };
  const char* request = "Invalid OVSDKAPIRequest - could not add to OVSDKAPIManager";
  const char* chain = "Invalid OVSDKAPIRequestChain - could not add to OVSDKAPIManager";
  const Row rows[] = {
      {"invalid request",
       [&](auto handler) { return manager_->performRequest(invalidRequest(), handler); }, request},
      {"no request",
       [&](auto handler) { return manager_->performRequest(OVSDKAPIRequestPtr(), handler); },
       request},
      {"invalid link",
       [&](auto handler) {
         auto c = OVSDKAPIRequestChain::make();
         // The chain takes the invalid link without complaint; the failure shows only when the
         // chain is run.
         c->nextRequest(invalidRequest());
         return manager_->performRequest(c, handler);
       },
       chain},
      {"chain without a link",
       [&](auto handler) {
         return manager_->performRequest(OVSDKAPIRequestChain::make(), handler);
       },
       chain},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto calls = std::make_shared<Collector<Outcome>>();
    auto task = row.run(recordInto(calls));
    // Even a run that failed at once returns a task, so callers can cancel without a null check.
    ASSERT_NE(task, nullptr);
    // Answered before performRequest returned, on the caller's thread.
    const auto got = calls->values();
    // The collector is read without waiting, so a handler called later from another thread would
    // make this fail.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(got[0].success);
    EXPECT_FALSE(got[0].data || got[0].json || got[0].text);
    ASSERT_NE(got[0].error, nullptr);
    EXPECT_EQ(got[0].error->domain, "OVSDKAPI");
    EXPECT_EQ(got[0].error->code, 0);
    // Compares the whole map, so an additional entry would fail as well as a wrong message.
    EXPECT_EQ(got[0].error->userInfo,
              (std::map<std::string, std::string>{{"userInfo", row.message}}));
    task->cancel();  // nothing to cancel
  }
  // Without a handler nothing is called, and nothing is sent.
  EXPECT_NE(manager_->performRequest(invalidRequest(), nullptr), nullptr);
  // The log covers the rows above too: none of them may have reached the service.
  EXPECT_EQ(emulator_->requests().size(), 0u);
}

TEST_F(RequestRunnerTest, ALinkThatAppendsSendsItAndOneThatDoesNotEndsTheChain) {
  auto links = std::make_shared<Collector<Outcome>>();
  auto calls = std::make_shared<Collector<Outcome>>();
  auto chain = OVSDKAPIRequestChain::make();
  // The chain owns its links' callbacks, so a shared pointer captured in one would form a cycle
  // and keep the chain alive for good. lock() succeeds in the callback because the test's own
  // variable still holds the chain.
  std::weak_ptr<OVSDKAPIRequestChain> weak = chain;
  auto record = recordInto(links);
  // Run in order: "alice" answers 200, the callback appends "nobody", that link answers 404, and
  // its callback only records. With nothing appended the chain ends, and the final handler gets
  // the 404 with success true.
  chain->nextRequest(userRequest("alice", Options::None),
                     [&, weak, record](bool ok, const auto& d, const auto& j, const auto& t,
                                       const auto& r, const auto& e) {
                       record(ok, d, j, t, r, e);
                       // The second link asks for nothing: the final handler
                       // still gets the JSON and the text.
                       weak.lock()->nextRequest(userRequest("nobody", Options::None), record);
                     });
  manager_->performRequest(chain, recordInto(calls));
  const Outcome out = finalOutcome(calls);
  // Both link calls must be in before linkCalls[0] and linkCalls[1] are read.
  ASSERT_TRUE(links->waitFor(2));
  const auto linkCalls = links->values();
  EXPECT_EQ(linkCalls[0].status, 200);
  // The link callback gets only the forms its own request asked for, here none, unlike the final
  // handler checked below.
  EXPECT_FALSE(linkCalls[0].json || linkCalls[0].text);
  EXPECT_EQ(linkCalls[1].status, 404);
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.status, 404);
  EXPECT_TRUE(out.json.has_value());
  EXPECT_TRUE(out.text.has_value());
  EXPECT_EQ(emulator_->countRequests("/api/v2/user/alice"), 1u);
  EXPECT_EQ(emulator_->countRequests("/api/v2/user/nobody"), 1u);
}

// Two links stand in the chain before it runs, "nobody" and then "alice". The run begins at the
// last one, so "nobody" is never requested. The callback of "alice" then appends a link that
// cannot be built, and the final handler gets the chain error.
TEST_F(RequestRunnerTest, AChainStartsWithItsLastLinkAndAnAppendedInvalidLinkFails) {
  auto chain = OVSDKAPIRequestChain::make();
  chain->nextRequest(userRequest("nobody"));
  std::weak_ptr<OVSDKAPIRequestChain> weak = chain;
  auto links = std::make_shared<Collector<Outcome>>();
  auto record = recordInto(links);
  chain->nextRequest(userRequest("alice"),
                     [&, weak, record](bool ok, const auto& d, const auto& j, const auto& t,
                                       const auto& r, const auto& e) {
                       record(ok, d, j, t, r, e);
                       weak.lock()->nextRequest(invalidRequest(), record);
                     });
  auto calls = std::make_shared<Collector<Outcome>>();
  manager_->performRequest(chain, recordInto(calls));
  const Outcome out = finalOutcome(calls);
  EXPECT_FALSE(out.success);
  ASSERT_NE(out.error, nullptr);
  EXPECT_EQ(out.error->domain, "OVSDKAPI");
  EXPECT_EQ(out.error->userInfo.at("userInfo"),
            "Invalid OVSDKAPIRequestChain - could not add to OVSDKAPIManager");
  // One call, from "alice": the callback given with the invalid link is not run, and the error
  // goes to the final handler alone.
  EXPECT_EQ(links->values().size(), 1u);
  EXPECT_EQ(emulator_->countRequests("/api/v2/user/nobody"), 0u);
  EXPECT_EQ(emulator_->countRequests("/api/v2/user/alice"), 1u);
}

TEST_F(RequestRunnerTest, CancelEndsARunWithTheCancellationError) {
  // The answers stall, so each run is still under way when it is cancelled.
  const auto stall = Fault{.kind = Fault::Kind::Delay, .delay = 2000ms};
  emulator_->injectFault("/api/v2/user/alice", stall);
  auto calls = std::make_shared<Collector<Outcome>>();
  auto task = manager_->performRequest(userRequest("alice"), recordInto(calls));
  task->cancel();
  Outcome out = finalOutcome(calls);
  EXPECT_FALSE(out.success);
  ASSERT_NE(out.error, nullptr);
  EXPECT_EQ(out.error->domain, OrvantaPlatform::Error::kURLErrorDomain);
  EXPECT_EQ(out.error->code, OrvantaPlatform::URLError::kCancelled);

  // A chain whose callback appends a link even after the cancellation.
  emulator_->clearRequests();
  auto chain = OVSDKAPIRequestChain::make();
  std::weak_ptr<OVSDKAPIRequestChain> weak = chain;
  // The callback ignores its success flag and appends in any case, which is what the cancelled run
  // has to withstand.
  chain->nextRequest(userRequest("alice"),
                     [&, weak](bool, const auto&, const auto&, const auto&, const auto&,
                               const auto&) { weak.lock()->nextRequest(userRequest("nobody")); });
  calls = std::make_shared<Collector<Outcome>>();
  task = manager_->performRequest(chain, recordInto(calls));
  task->cancel();
  out = finalOutcome(calls);
  EXPECT_FALSE(out.success);
  ASSERT_NE(out.error, nullptr);
  EXPECT_EQ(out.error->code, OrvantaPlatform::URLError::kCancelled);
  // A count of 2 proves that the callback ran and appended its link after the cancellation. The
  // zero below proves that the link was not sent all the same.
  EXPECT_EQ(chain->count(), 2u);
  EXPECT_EQ(emulator_->countRequests("/api/v2/user/nobody"), 0u);
}

// The three-step sample login, then the user fetched with its token.
TEST_F(RequestRunnerTest, TheSampleLoginSignsIn) {
  struct Row {
    const char* user;
    const char* password;
    std::optional<std::string> code;
    bool signsIn;
  };
  // An empty code must behave like no code at all, so the second row signs in like the first.
  // "bob" needs his code, so the right password alone does not sign him in.
  const Row rows[] = {{"alice", "password1", std::nullopt, true},
                      {"alice", "password1", std::string(), true},
                      {"bob", "password2", std::string("246810"), true},
                      {"alice", "wrong", std::nullopt, false},
                      {"bob", "password2", std::nullopt, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.user) + " " + row.password);
    emulator_->clearRequests();
    auto calls = std::make_shared<Collector<Outcome>>();
    // Made before the login starts so that it covers the whole run, and made anew for each row.
    OrvantaPlatform::ScopedLogCapture logs;
    manager_->performRequest(OrvantaExampleAPI::login(row.user, row.password, row.code),
                             recordInto(calls));
    const Outcome out = finalOutcome(calls);
    EXPECT_FALSE(logs.contains(row.password)) << "the password is never logged";
    // True for the refused logins as well, since a refusal is still an HTTP answer. What tells
    // them apart is whether the text parses as a token.
    EXPECT_TRUE(out.success);
    ASSERT_TRUE(out.text.has_value());
    auto token = OrvantaExampleAPI::parseStringForToken(*out.text);
    EXPECT_EQ(token != nullptr, row.signsIn);
    for (const auto& r : emulator_->requests()) {
      // Compares two truth values, so it checks both directions: the authorize request must carry
      // the password, and no other request may.
      EXPECT_EQ(r.body.find(row.password) != std::string::npos,
                r.path.find("authorize") != std::string::npos);
      if (r.path.find("authorize") != std::string::npos) {
        // The field is left out for an empty code, not sent with an empty value.
        EXPECT_EQ(r.body.find("OTPCode") != std::string::npos, row.code && !row.code->empty());
      }
    }
    // Rows that are not meant to sign in end here, as they have no token to fetch the user with.
    if (!token) continue;
    calls = std::make_shared<Collector<Outcome>>();
    manager_->performRequest(OrvantaExampleAPI::fetchUserInfo(row.user, token), recordInto(calls));
    const Outcome user = finalOutcome(calls);
    EXPECT_EQ(user.status, 200);
    ASSERT_TRUE(user.text.has_value());
    EXPECT_NE(user.text->find(row.user), std::string::npos);
  }
}

TEST_F(RequestRunnerTest, TheSharedRunnerReachesTheService) {
  auto calls = std::make_shared<Collector<Outcome>>();
  OVSDKAPIManager::instance()->performRequest(userRequest("alice"), recordInto(calls));
  EXPECT_EQ(finalOutcome(calls).status, 200);
  // Two calls must give the same runner, not equal ones made anew.
  EXPECT_EQ(OVSDKAPIManager::instance(), OVSDKAPIManager::instance());
}

TEST(RequestChainTest, JoiningAChainAppendsItsLinksInOrder) {
  // fetchUserInfo returns null without a client credential, and the comparisons below would then
  // hold between null pointers. The user token may be null.
  OrvantaTesting::ClientCredentialScope client("key", "secret");
  auto first = OrvantaExampleAPI::fetchUserInfo("a", nullptr);
  auto second = OrvantaExampleAPI::fetchUserInfo("b", nullptr);
  auto third = OrvantaExampleAPI::fetchUserInfo("c", nullptr);
  OVSDKAPIRequestChain chain;
  EXPECT_EQ(chain.currentRequest(), nullptr);
  chain.nextRequest(first);
  OVSDKAPIRequestChain other;
  other.nextRequest(second);
  other.nextRequest(third);
  int called = 0;
  // The callback passed in belongs to the last link joined, so it would run after "c" and not
  // after "b".
  chain.nextRequestChain(other, [&](bool, const auto&, const auto&, const auto&, const auto&,
                                    const auto&) { ++called; });
  ASSERT_EQ(chain.count(), 3u);
  EXPECT_EQ(chain.requests()[1]->request, second);
  EXPECT_EQ(chain.currentRequest()->request, third);
  ASSERT_TRUE(chain.currentRequest()->callback);
  // Called by hand, as nothing is sent in this test.
  chain.currentRequest()->callback(true, std::nullopt, std::nullopt, std::nullopt, nullptr,
                                   nullptr);
  EXPECT_EQ(called, 1);
  EXPECT_EQ(other.count(), 2u);
  // The joined chain keeps its two links, and its last one has no callback. Joining must therefore
  // not write into link objects that both chains share.
  EXPECT_FALSE(other.currentRequest()->callback);
}

TEST(OrvantaExampleAPITest, ParsesTokenAnswersAndNamesUsersAsOnePathSegment) {
  struct Row {
    const char* text;
    std::optional<std::pair<std::string, std::string>> token;
  };
  // When a name is repeated, the last value wins: oauth_token is "a" and then "d", so the key is
  // "d". A missing secret, a name without "=" or an escape that cannot be decoded gives no token
  // at all.
  const Row rows[] = {
      {"oauth_token=a%20b&oauth_token_secret=c", std::make_pair("a b", "c")},
      {"oauth_token=a&other=x&oauth_token_secret=c&oauth_token=d", std::make_pair("d", "c")},
      {"oauth_token=a", std::nullopt},
      {"oauth_token=a&oauth_token_secret=%zz", std::nullopt},
      {"oauth_token&oauth_token_secret=c", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto token = OrvantaExampleAPI::parseStringForToken(row.text);
    // An ASSERT, so that row.token is known to hold a value when it is dereferenced below.
    ASSERT_EQ(token != nullptr, row.token.has_value());
    if (token) {
      EXPECT_EQ(token->key(), row.token->first);
      EXPECT_EQ(token->secret(), row.token->second);
    }
  }

  OrvantaTesting::ClientCredentialScope client("key", "secret");
  auto request = OrvantaExampleAPI::fetchUserInfo("a/b?c", nullptr);
  ASSERT_NE(request, nullptr);
  // The slash and the question mark are escaped, so the name can neither add a path segment nor
  // begin a query.
  EXPECT_EQ(request->originalBasePortion(), OrvantaURLs::API_V2_URL() + "/user/a%2Fb%3Fc");
  // A name that cannot be used gives no request. Building the address regardless would drop the
  // key and leave "/user", which names no user.
  EXPECT_EQ(OrvantaExampleAPI::fetchUserInfo("a b", nullptr), nullptr);
  EXPECT_EQ(OrvantaExampleAPI::fetchUserInfo("", nullptr), nullptr);
}

TEST(OrvantaExampleAPITest, TheSampleRequestsNeedAClientCredential) {
  // With no client credential in place, each step returns null, even when a request token is at
  // hand.
  OrvantaTesting::ClientCredentialScope none(nullptr);
  const OAuthCredential requestToken("t", "s");
  EXPECT_EQ(OrvantaExampleAPI::getRequestToken(), nullptr);
  EXPECT_EQ(OrvantaExampleAPI::authorizeUser("alice", "pw", std::nullopt, requestToken), nullptr);
  EXPECT_EQ(OrvantaExampleAPI::fetchUserInfo("alice", nullptr), nullptr);
}

}  // namespace
}  // namespace OrvantaSDK
