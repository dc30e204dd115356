/*
 * Checks sign-in, user lookup and sign-out, first on prepared answers and then against an emulated
 * service. Login answers are handed straight to the user manager, while fetches run over a
 * scripted request manager that delivers on its own serial queue. The service tests log in through
 * the emulator and look at what that leaves in the process: token, stored name, reference tag and
 * analytics user id. That state is shared by the whole process, so tests that touch it hold an
 * IsolatedProcessState, either as their first local or through the fixture.
 */
#include "orvanta/plugin/OVUserManager.h"

#include <gtest/gtest.h>

#include "orvanta/api/TQError.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/plugin/tests/PluginTestSupport.h"
#include "orvanta/testing/Matchers.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaAmbrelPlugin;
using namespace OrvantaAmbrelPluginTest;
using OrvantaAPI::TQAPIResponse;
using OrvantaAPI::TQLoginResponse;
using OrvantaCore::TQNetworking;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Map;
using OrvantaPlatform::Value;

namespace {

// Text that is not a JSON object marks the test as failed and yields an empty map, so the caller
// can go on without a dereference of a bad value.
Map json(std::string_view text) {
  auto v = Value::fromJSON(text);
  EXPECT_TRUE(v.ok() && v->isMap()) << text;
  return v.ok() && v->isMap() ? *v->asMap() : Map{};
}

// A null error gives an empty domain, so a missing error shows up as a failed comparison and not
// as a crash.
std::string domainOf(const ErrorPtr& e) {
  return e ? e->domain : "";
}

// How the service's refusals of a sign-in map to errors; a refusal stores
// nothing.
TEST(OVUserManagerLoginAnswer, ProblemsBecomeLoginErrors) {
  IsolatedProcessState isolated;
  const ErrorPtr transport = OrvantaAPI::makeTQError(OrvantaAPI::TQAPIErrorType::sessionError);
  const std::string login = "OrvantaAmbrelPlugin.OVLoginError";
  const std::string api = OrvantaAPI::TQAPIErrorDomain;
  const std::string user = "OrvantaAmbrelPlugin.OVUserManager.userError";
  // Domain and code are compared together because a code alone is ambiguous: 5 is a plain
  // "invalid" among the login errors and also the session error of the API domain.
  struct Case {
    const char* json;  // nullptr: no JSON
    bool withError;
    std::string domain;
    long code;
  };
  // A problem given as a string decides first, even over a transport error: "Invalid" with an
  // error gives login code 2, the code for unknown words. Matching is exact, so the trailing space
  // in "need_otp " also leads to 2. The detail only refines "invalid", to 6 or 7, and falls back
  // to 5 when it is unknown or no string. Without a string problem the transport error is passed
  // on, and without that the user error 0 remains.
  const Case cases[] = {
      {R"({"problem": "need_otp"})", false, login, 3},
      {R"({"problem": "invalid_otp"})", false, login, 4},
      {R"({"problem": "invalid"})", false, login, 5},
      {R"({"problem": "invalid", "problem_detail": "invalid_user"})", false, login, 6},
      {R"({"problem": "invalid", "problem_detail": "invalid_password"})", false, login, 7},
      {R"({"problem": "invalid", "problem_detail": "Invalid_password"})", false, login, 5},
      {R"({"problem": "invalid", "problem_detail": 7})", false, login, 5},
      {R"({"problem": "Invalid"})", true, login, 2},
      {R"({"problem": "need_otp "})", false, login, 2},
      {R"({"problem": 3})", true, api, 5},
      {R"({"Code": 401})", true, api, 5},
      {nullptr, true, api, 5},
      {nullptr, false, user, 0},
      {R"({"problem": null})", false, user, 0},
  };
  // The answers are passed in directly, so no request manager is needed.
  OVUserManager manager(nullptr, OVAnalytics::make(nullptr));
  for (const auto& c : cases) {
    TQLoginResponse response;
    if (c.json) response.json = json(c.json);
    if (c.withError) response.error = transport;
    auto result = manager.handleLoginResponse(response, "alice");
    SCOPED_TRACE(c.json ? c.json : "(no JSON)");
    ASSERT_THAT(result, ::testing::Not(IsOk()));
    EXPECT_EQ(domainOf(result.error()), c.domain);
    EXPECT_EQ(result.error()->code, c.code);
  }
  // Looked at once after the loop, which is enough: anything stored by one of the refusals would
  // still be there.
  EXPECT_FALSE(TQNetworking::token());
  EXPECT_EQ(OrvantaPlatform::UserDefaults::standard()->string(OVUserManager::kUsernameDefaultsKey),
            std::nullopt);
}

TEST(OVUserManagerLoginAnswer, CredentialsAreStoredWithTheUserName) {
  IsolatedProcessState isolated;
  OVUserManager manager(nullptr, OVAnalytics::make(nullptr));
  TQLoginResponse response;
  response.authenticatedCredentials = std::make_shared<const OrvantaSDK::OAuthCredential>("k", "s");
  // Credentials win over a problem in the same answer.
  response.json = json(R"({"problem": "invalid"})");
  auto result = manager.handleLoginResponse(response, "Alice");
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(*result, OrvantaSDK::OAuthCredential("k", "s"));
  EXPECT_EQ(TQNetworking::token(), OrvantaSDK::OAuthCredential("k", "s"));
  // The name is kept as it was passed in, capital included.
  EXPECT_EQ(OrvantaPlatform::UserDefaults::standard()->string(OVUserManager::kUsernameDefaultsKey),
            "Alice");
}

TEST(OVLoginError, RawValuesZeroToNine) {
  for (long raw = 0; raw <= 9; ++raw) {
    auto e = ovLoginErrorFromRawValue(raw);
    ASSERT_TRUE(e);
    // Turning the value into an error keeps its number, so the codes in the tables of this file
    // can be read as raw values.
    EXPECT_EQ(OrvantaPlatform::toError(*e)->code, raw);
  }
  EXPECT_FALSE(ovLoginErrorFromRawValue(-1));
  EXPECT_FALSE(ovLoginErrorFromRawValue(10));
}

// A manager that answers every request with a prepared response on a queue
// of its own, standing in for the response queue.
class ScriptedManager : public OrvantaAPI::TQAPIManagerProtocol {
 public:
  explicit ScriptedManager(std::function<OrvantaAPI::TQAPIResponsePtr()> answer)
      : state_(std::make_shared<State>()) {
    state_->answer = std::move(answer);
  }
  // The request is counted on the caller's thread before the block is queued, so an answer
  // function already sees its own request in the count. The refusal test below depends on that
  // when it compares the count with 1.
  void makeRequest(OrvantaAPI::TQAPIRequestPtr, bool, Completion completion) override {
    ++requests;
    // The block holds what it uses: the caller may drop the manager as soon
    // as its completion ran.
    queue_->async([state = state_, queue = queue_, completion] {
      // Set before the answer is made, so both the answer function and the completion count as
      // running on the response queue.
      state->queueThread = std::this_thread::get_id();
      if (completion) completion(state->answer());
      // A default id equals that of no running thread, so between two answers the check is false
      // for every caller.
      state->queueThread = std::thread::id();
    });
  }
  bool isResponseQueueCurrent() const override {
    return state_->queueThread.load() == std::this_thread::get_id();
  }
  std::atomic<int> requests{0};

 private:
  // Kept apart from the manager so that a queued block can share it and needs no pointer to the
  // manager. The thread id is atomic because the queue writes it while other threads may compare
  // it.
  struct State {
    std::function<OrvantaAPI::TQAPIResponsePtr()> answer;
    std::atomic<std::thread::id> queueThread{};
  };
  std::shared_ptr<State> state_;
  OrvantaPlatform::DispatchQueuePtr queue_ =
      OrvantaPlatform::DispatchQueue::makeSerial("scripted responses");
};

// The last argument, the error, stays null, so a failure in the tests below has to come from
// reading the body.
OrvantaAPI::TQAPIResponsePtr answerWithBody(std::string_view body) {
  return std::make_shared<TQAPIResponse>(nullptr, OrvantaPlatform::Data(body.begin(), body.end()),
                                         nullptr);
}

TEST(OVUserManagerFetch, UnusableAnswersFailWithInvalidAPIResponse) {
  IsolatedProcessState isolated;
  const std::string invalid = "OrvantaAmbrelPlugin.OVUserManager.userError";
  struct Case {
    OrvantaAPI::TQAPIResponsePtr response;
    std::string userDomain;  // of fetchUser's failure; empty: success
    std::string rootDomain;  // of fetchRootURI's failure; empty: success
  };
  // The second row separates the two calls: a user without a node address is still a valid user,
  // and only the root lookup fails. An error in the answer comes through with its own domain,
  // whereas a null answer counts as an invalid one.
  const Case cases[] = {
      {answerWithBody(R"({"Response": {"User": {"Uri": "/api/v2/user/a", "NickName": "a",
           "Uris": {"Node": {"Uri": "/api/v2/node/r"}}}}})"),
       "", ""},
      {answerWithBody(R"({"Response": {"User": {"Uri": "/api/v2/user/a", "NickName": "a"}}})"), "",
       invalid},
      {answerWithBody(R"({"Response": {"User": "a"}})"), invalid, invalid},
      {answerWithBody(R"({"Response": {}})"), invalid, invalid},
      {answerWithBody("not json"), invalid, invalid},
      {std::make_shared<TQAPIResponse>(
           nullptr, std::nullopt,
           OrvantaAPI::makeTQError(OrvantaAPI::TQAPIErrorType::sessionError)),
       OrvantaAPI::TQAPIErrorDomain, OrvantaAPI::TQAPIErrorDomain},
      {nullptr, invalid, invalid},
  };
  for (const auto& c : cases) {
    // Capturing the row by reference is enough, since both fetches hand back their result before
    // the loop moves on.
    auto manager = std::make_shared<ScriptedManager>([&c] { return c.response; });
    OVUserManager users(manager, OVAnalytics::make(nullptr));
    auto user = users.fetchUser(false);
    EXPECT_EQ(user.ok() ? "" : domainOf(user.error()), c.userDomain);
    auto root = users.fetchRootURI();
    EXPECT_EQ(root.ok() ? "" : domainOf(root.error()), c.rootDomain);
    if (root.ok()) {
      EXPECT_EQ(*root, "/api/v2/node/r");
    }
  }
}

// A waiting call on the thread that delivers every answer would wait for
// itself; it fails at once instead.
TEST(OVUserManagerFetch, RefusesToWaitOnTheResponseQueue) {
  IsolatedProcessState isolated;
  // Declared ahead of the answer function, which captures it by reference and uses it only once a
  // request has been made.
  std::shared_ptr<ScriptedManager> manager;
  std::promise<bool> inner;
  manager = std::make_shared<ScriptedManager>([&]() -> OrvantaAPI::TQAPIResponsePtr {
    // Only the first answer makes the nested call. A second one would set the promise again, which
    // throws.
    if (manager->requests == 1) {
      OVUserManager users(manager, OVAnalytics::make(nullptr));
      inner.set_value(users.fetchUser(true).ok());
    }
    // The null answer makes the outer fetch fail as well, after its wait has ended normally.
    return nullptr;
  });
  OVUserManager users(manager, OVAnalytics::make(nullptr));
  EXPECT_FALSE(users.fetchUser(true).ok());
  // The nested result is set before the outer answer is delivered, so the future is normally ready
  // by now.
  auto future = inner.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(future.get());
  // Still one request: the nested fetch was turned down before it sent anything.
  EXPECT_EQ(manager->requests, 1);
}

class OVUserManagerService : public PluginEmulatorTest {};

TEST_F(OVUserManagerService, LoginStoresTokenNameAndReferenceTag) {
  auto result = userManager().login("alice", "secret1", std::nullopt);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(TQNetworking::token(), *result);
  EXPECT_EQ(storedUsername(), "alice");
  // Asserted first because the next checks dereference the tag; it is read from the emulator's own
  // state, not from the process.
  ASSERT_TRUE(refTagOf("alice"));
  EXPECT_EQ(TQNetworking::authUserRefTag(), refTagOf("alice"));
  EXPECT_NE(TQNetworking::userAgent().find("uid" + *refTagOf("alice")), std::string::npos);
  // Analytics gets the reference tag as its user id, not the login name.
  EXPECT_EQ(analytics_->tracker()->subject()->userId(), refTagOf("alice"));

  bool expanded = false;
  // Each matching request overwrites the flag, so the last user fetch decides.
  for (const auto& r : emulator_.requests())
    if (r.path == "/api/v2!authuser") expanded = r.query.find("UserTrial") != std::string::npos;
  EXPECT_TRUE(expanded);

  auto root = userManager().fetchRootURI();
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ(*root, emulator_.rootNodeUri("alice"));

  // Logging out has to undo everything the login set, including the tag and the analytics id, or
  // later events would still carry the former user.
  EXPECT_TRUE(userManager().logout().ok());
  EXPECT_FALSE(TQNetworking::token());
  EXPECT_EQ(storedUsername(), std::nullopt);
  EXPECT_EQ(TQNetworking::authUserRefTag(), std::nullopt);
  EXPECT_EQ(analytics_->tracker()->subject()->userId(), std::nullopt);
}

TEST_F(OVUserManagerService, RefusalsAndTheOneTimeCode) {
  struct Case {
    const char* user;
    const char* password;
    std::optional<std::string> code;
    long expected;  // OVLoginError code; -1 for success
  };
  // The fixture gives bob a one-time code, so a right password alone ends in 3 and a wrong code in
  // 4. The successful row must stay last: it leaves a token behind, and each refusal checks that
  // there is none.
  const Case cases[] = {
      {"alice", "wrong", std::nullopt, 7},       {"nobody", "secret1", std::nullopt, 6},
      {"bob", "pw2", std::nullopt, 3},           {"bob", "pw2", std::string("000000"), 4},
      {"bob", "pw2", std::string("123456"), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    auto result = userManager().login(c.user, c.password, c.code);
    if (c.expected < 0) {
      EXPECT_THAT(result, IsOk());
      continue;
    }
    ASSERT_THAT(result, ::testing::Not(IsOk()));
    EXPECT_TRUE(OrvantaPlatform::isError(result.error(), static_cast<OVLoginError>(c.expected)))
        << result.error()->debugDescription();
    EXPECT_FALSE(TQNetworking::token());
  }
}

// The token and the name are kept once the service handed the token out,
// even when the user fetch after it fails.
TEST_F(OVUserManagerService, FailedUserFetchFailsTheLoginButKeepsTheToken) {
  // The fault sits on the user fetch alone, so the token exchange before it still succeeds.
  emulator_.injectFault("/api/v2!authuser", OrvantaTesting::Fault::withStatus(500).exact());
  auto result = userManager().login("alice", "secret1", std::nullopt);
  ASSERT_THAT(result, ::testing::Not(IsOk()));
  EXPECT_TRUE(TQNetworking::token());
  EXPECT_EQ(storedUsername(), "alice");
  // The tag comes with the fetched user, so it stays unset although the token and the name are
  // there.
  EXPECT_EQ(TQNetworking::authUserRefTag(), std::nullopt);
}

}  // namespace
