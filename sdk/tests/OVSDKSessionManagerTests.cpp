/*
 * Sends real requests through an OVSDKSessionManager to a local emulator and checks both ends: the
 * record handed to the completion handler and the request the emulator noted. Handlers run on
 * another thread, so tests pass results back through a promise and wait on its future with a time
 * limit. A finished task leaves the manager's table only after its handler has returned, which is
 * why such effects are polled with eventually(). Without a handler the record is collected in the
 * manager instead.
 */
#include "orvanta/sdk/OVSDKSessionManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/sdk/DataExtensions.h"
#include "orvanta/sdk/OAuthSigner.h"
#include "orvanta/sdk/OVSDKAPIRequest.h"
#include "orvanta/sdk/OrvantaURLs.h"
#include "orvanta/sdk/StringExtensions.h"
#include "orvanta/sdk/tests/EmulatorSuite.h"
#include "orvanta/testing/Emulator.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/testing/TestSupport.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

namespace OrvantaSDK {
namespace {

using namespace std::chrono_literals;
using OrvantaPlatform::Data;
using OrvantaPlatform::ScopedLogCapture;
using OrvantaPlatform::URL;
using OrvantaPlatform::URLRequest;
using OrvantaPlatform::URLSession;
using OrvantaPlatform::URLSessionConfiguration;
using OrvantaPlatform::URLSessionTask;
using OrvantaPlatform::Value;
using OrvantaTesting::Emulator;
using OrvantaTesting::Fault;

// Upper limit for a single wait, well above the 3-second delay injected in the cancellation test;
// a wait ends as soon as the answer is there.
constexpr auto kWait = 10s;

// Turns response bytes into text for comparisons and for the messages of failed checks.
std::string text(const Data& data) {
  return std::string(data.begin(), data.end());
}

// For effects that follow a handler's return on the delegate queue.
using OrvantaTesting::eventually;

// Adds a manager for each test to the emulator suite, which supplies emulator_ and token_.
class SessionManagerTest : public testing::EmulatorSuite {
 protected:
  // The suite's own set-up has to be called explicitly, since this override replaces it. The
  // second argument of make() lets tasks start as soon as they are requested.
  void SetUp() override {
    EmulatorSuite::SetUp();
    manager_ = OVSDKSessionManager::make(URLSessionConfiguration::defaultConfiguration(), true);
  }

  // Sends the request through the manager and waits for its record.
  OVSDKSessionResponse send(const URLRequest& request,
                            const std::shared_ptr<OVSDKSessionManager>& manager = nullptr) {
    // Shared with the handler, which keeps its own reference: an answer that comes after the wait
    // has timed out still finds a live promise.
    auto promise = std::make_shared<std::promise<OVSDKSessionResponse>>();
    auto future = promise->get_future();
    const auto task = (manager ? manager : manager_)
                          ->request(request, "test", [promise](const OVSDKSessionResponse& r) {
                            // A promise takes one value and throws on a second, so this also
                            // relies on the handler being called once for each task.
                            promise->set_value(r);
                          });
    // A fatal ASSERT can't be used in a function that returns a value, so a null task is recorded
    // here and the next line leaves.
    EXPECT_NE(task, nullptr);
    // A missing task or a timeout gives a default-constructed record.
    if (!task || future.wait_for(kWait) != std::future_status::ready) return {};
    return future.get();
  }

  // Each call signs anew and so yields its own nonce. The result is a finished URLRequest with the
  // token's signature, a JSON Accept field, inline expansion and one expansion in its config.
  URLRequest authUserRequest() const {
    const auto request =
        OVSDKAPIRequest::make(OrvantaURLs::API_URL() + "/api/v2!authuser", HTTPMethod::Get, token_);
    request->setAcceptType(MIMEType::json);
    request->setEnableInlineExpansion(true);
    request->addExpansion(OVSDKAPIExpansion::make("UserTrial"));
    return *request->urlRequest();
  }

  std::shared_ptr<OVSDKSessionManager> manager_;
};

TEST_F(SessionManagerTest, SignedRequestReturnsDataResponseAndJSON) {
  const auto record = send(authUserRequest());
  // The message is evaluated only when the check fails, so a null error is never dereferenced.
  ASSERT_EQ(record.error, nullptr) << record.error->debugDescription();
  ASSERT_NE(record.urlResponse, nullptr);
  EXPECT_EQ(record.urlResponse->statusCode(), 200) << text(record.responseData);
  ASSERT_TRUE(record.urlRequest.has_value());
  EXPECT_EQ(record.sessionTask->taskDescription(), "test");
  const auto json = toJSON(record.responseData);
  ASSERT_TRUE(json.has_value()) << text(record.responseData);
  // The JSON answer repeats the HTTP status in its "Code" member.
  EXPECT_EQ(json->find("Code")->asInteger(), 200);

  const auto recorded = emulator_->requests();
  // Exactly one request reached the emulator, so nothing was sent twice.
  ASSERT_EQ(recorded.size(), 1u);
  const auto& r = recorded.front();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api/v2!authuser");
  // Signed with a token, the request carries no APIKey in its query.
  EXPECT_FALSE(r.queryParameter("APIKey"));
  EXPECT_EQ(r.queryParameter("_expandmethod"), "inline");
  // The emulator hands out the decoded value, so the JSON is compared as plain text although it
  // was percent-encoded in the address.
  EXPECT_EQ(r.queryParameter("_config"), R"({"expand":{"UserTrial":{}}})");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_THAT(r.header("Authorization"),
              ::testing::HasSubstr("oauth_token=\"" + URLEncoded(token_->key()) + "\""));
  // The task leaves the table once its record is delivered.
  EXPECT_TRUE(eventually([&] { return !manager_->task(record.sessionTask->taskIdentifier()); }));
}

// The emulator's verifier takes the URL as the signer does: the host in its
// own letter case and port, and every "&"-piece of the query, empty ones too.
TEST_F(SessionManagerTest, TheEmulatorAcceptsWhatTheSignerSigns) {
  std::string domain = emulator_->domain();
  std::string shouted = "API." + domain;
  // std::toupper is undefined for negative values, which a plain char may hold; hence the cast to
  // unsigned char first.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The variants are an empty piece in the middle, one at the end, a query of nothing but "&", a
  // host in capitals and the default port written out. Signer and verifier must treat each of them
  // alike, or the signatures differ.
  const std::string urls[] = {
      "https://api." + domain + "/api/v2!authuser?_filteruri=Node&&_shorturis=true",
      "https://api." + domain + "/api/v2!authuser?_shorturis=true&",
      "https://api." + domain + "/api/v2!authuser?&",
      "https://" + shouted + "/api/v2!authuser",
      "https://api." + domain + ":443/api/v2!authuser",
  };
  for (const auto& spelled : urls) {
    SCOPED_TRACE(spelled);
    auto url = URL::parse(spelled);
    ASSERT_TRUE(url);
    // Built by hand because OVSDKAPIRequest writes its query anew from the accepted pairs, which
    // would lose the empty pieces.
    URLRequest request(*url);
    request.setValue("application/json", "Accept");
    // Signing comes after the address is settled, because the signature covers it.
    sign(request, token_);
    const auto record = send(request);
    ASSERT_EQ(record.error, nullptr) << record.error->debugDescription();
    ASSERT_NE(record.urlResponse, nullptr);
    EXPECT_EQ(record.urlResponse->statusCode(), 200) << text(record.responseData);
  }
}

TEST_F(SessionManagerTest, FormBodyWithAPIKeyAndEmptyTokenSignature) {
  const auto request =
      OVSDKAPIRequest::make(OrvantaURLs::OAUTH_GET_REQUEST_TOKEN(), HTTPMethod::Post, nullptr);
  request->setContentType(MIMEType::formURLEncoded);
  request->setAcceptType(MIMEType::formURLEncoded);
  // Sent as "oauth_callback=oob", which is 14 + 1 + 3 = 18 bytes, the Content-Length expected
  // below.
  request->setBodyParameter("oauth_callback", Value("oob"));
  request->setHeaderParameter("APIKey", request->credentials()->key());
  // There is no token yet at this stage, so a signature has to be asked for. It is made with an
  // empty oauth_token, and the APIKey stays in the query.
  request->setRequireAuthorizationHeader(true);
  const auto record = send(*request->urlRequest());
  ASSERT_EQ(record.error, nullptr);
  EXPECT_EQ(record.urlResponse->statusCode(), 200) << text(record.responseData);
  EXPECT_THAT(text(record.responseData), ::testing::HasSubstr("oauth_token_secret="));

  const auto recorded = emulator_->requests();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& r = recorded.front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/services/oauth/1.0a/getRequestToken");
  EXPECT_EQ(r.query, "APIKey=" + emulator_->consumerKey());
  EXPECT_EQ(r.body, "oauth_callback=oob");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.header("Content-Length"), "18");
  EXPECT_EQ(r.header("APIKey"), emulator_->consumerKey());
  EXPECT_THAT(r.header("Authorization"), ::testing::HasSubstr("oauth_token=\"\""));
}

TEST_F(SessionManagerTest, JSONBodyOnTheWire) {
  // Looked up directly in the emulator, which leaves no entry among the recorded requests: the
  // count below is still one.
  const auto root = emulator_->rootNodeUri("alice");
  ASSERT_FALSE(root.empty());
  const auto request =
      OVSDKAPIRequest::make(OrvantaURLs::API_URL() + root + "!children", HTTPMethod::Post, token_);
  request->setContentType(MIMEType::json);
  request->setAcceptType(MIMEType::json);
  // Set after the content type and still without effect: the type chosen through setContentType
  // wins whatever the order of the calls.
  request->setHeaderParameter("Content-Type", "text/plain");
  request->setBodyParameter("Name", Value("Wire Album"));
  request->setBodyParameter("Type", Value("Album"));
  request->setBodyParameter("Privacy", Value("Private"));
  request->setBodyParameter("SecurityType", Value("None"));
  request->setBodyParameter("UrlName", Value("Wire-Album"));
  request->setBodyParameter("AutoRename", Value(false));
  const auto record = send(*request->urlRequest());
  ASSERT_EQ(record.error, nullptr);
  // 201 is the HTTP status for something created, so the emulator has parsed and accepted the
  // body.
  EXPECT_EQ(record.urlResponse->statusCode(), 201) << text(record.responseData);

  const auto recorded = emulator_->requests();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& r = recorded.front();
  // The members stand in the order in which they were set, and the Boolean stays a JSON false, not
  // a string.
  const std::string body =
      R"({"Name":"Wire Album","Type":"Album","Privacy":"Private","SecurityType":"None",)"
      R"("UrlName":"Wire-Album","AutoRename":false})";
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(r.query, "");
}

TEST_F(SessionManagerTest, TasksWaitForStartUnlessStartedImmediately) {
  // With false the manager only prepares tasks; the caller has to start each one.
  const auto manager =
      OVSDKSessionManager::make(URLSessionConfiguration::defaultConfiguration(), false);
  auto promise = std::make_shared<std::promise<OVSDKSessionResponse>>();
  auto future = promise->get_future();
  const auto task =
      manager->request(authUserRequest(), std::nullopt,
                       [promise](const OVSDKSessionResponse& r) { promise->set_value(r); });
  ASSERT_NE(task, nullptr);
  // A missing description becomes an empty string.
  EXPECT_EQ(task->taskDescription(), "");
  EXPECT_EQ(task->state(), URLSessionTask::State::Suspended);
  // The task can be found by its identifier before it has been started.
  EXPECT_EQ(manager->task(task->taskIdentifier()), task);
  // A timeout is the expected result here. Together with the emulator's empty list it shows that
  // the task was really waiting, not just slow to report.
  EXPECT_EQ(future.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(emulator_->requests().empty());
  task->start();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  const auto record = future.get();
  EXPECT_EQ(record.error, nullptr);
  EXPECT_EQ(record.sessionTask, task);
}

TEST_F(SessionManagerTest, CancelDeliversTheCancellationError) {
  // Holds the answer back for 3 seconds, so the cancellation comes while the task is still open.
  emulator_->injectFault("/api/v2!authuser", Fault{.kind = Fault::Kind::Delay, .delay = 3000ms});
  auto promise = std::make_shared<std::promise<OVSDKSessionResponse>>();
  auto future = promise->get_future();
  const auto task =
      manager_->request(authUserRequest(), "cancel me",
                        [promise](const OVSDKSessionResponse& r) { promise->set_value(r); });
  ASSERT_NE(task, nullptr);
  task->cancel();
  // The mark is there as soon as cancel() returns, while the error reaches the handler later.
  EXPECT_TRUE(task->wasCancelled());
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  const auto record = future.get();
  ASSERT_NE(record.error, nullptr);
  // Cancelling doesn't drop the handler: it still gets a record, with the cancelled error and no
  // data.
  EXPECT_THAT(record.error, ErrorIs(OrvantaPlatform::Error::kURLErrorDomain,
                                    OrvantaPlatform::URLError::kCancelled));
  EXPECT_TRUE(record.responseData.empty());
}

TEST_F(SessionManagerTest, EmptyBodyAndFollowedRedirect) {
  // The final target answers 204 with no body, so an empty answer must count as success, not as an
  // error.
  emulator_->injectFault(
      "/api/v2/empty",
      Fault{.kind = Fault::Kind::Status, .status = 204, .body = "", .exactPath = true});
  emulator_->injectFault("/api/v2/moved", Fault::redirect(302, "/api/v2/empty"));
  const auto request =
      OVSDKAPIRequest::make(OrvantaURLs::API_URL() + "/api/v2/moved", HTTPMethod::Get, nullptr);
  const auto record = send(*request->urlRequest());
  ASSERT_EQ(record.error, nullptr);
  ASSERT_NE(record.urlResponse, nullptr);
  EXPECT_EQ(record.urlResponse->statusCode(), 204) << text(record.responseData);
  EXPECT_TRUE(record.responseData.empty());
  ASSERT_TRUE(record.urlRequest.has_value());
  // The record holds the request that was answered last, not the one passed in: after the redirect
  // its path is the target's.
  EXPECT_EQ(record.urlRequest->url()->path(), "/api/v2/empty");
  // One request for the moved address and one for its target.
  EXPECT_EQ(emulator_->requests().size(), 2u);
}

TEST_F(SessionManagerTest, CompletionWithoutHandlerIsCollected) {
  // Without a handler there is nobody to give the record to, so the manager keeps it in
  // previousBackgroundResponses().
  const auto task = manager_->request(authUserRequest(), std::nullopt, nullptr);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(eventually([&] { return !manager_->previousBackgroundResponses().empty(); }));
  // Read a second time after the poll above: reading leaves the collected records in place.
  const auto collected = manager_->previousBackgroundResponses();
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected.front().sessionTask, task);
  EXPECT_FALSE(collected.front().responseData.empty());
  EXPECT_TRUE(eventually([&] { return !manager_->task(task->taskIdentifier()); }));
}

TEST_F(SessionManagerTest, BackgroundEventsHandOverTheCollectedAnswersWhenTheLastTaskEnds) {
  // A manager of its own, since the one from the fixture has a default configuration, not a
  // background one.
  const auto manager =
      OVSDKSessionManager::make(URLSessionConfiguration::background("com.orvanta.test.bg"), true);
  std::promise<std::vector<OVSDKSessionResponse>> delivered;
  std::promise<void> finished;
  // Both handlers are in place before the request is made, so even a very fast answer finds them.
  // Each fills a promise that takes one value, so each may run only once.
  manager->registerPreviousBackgroundEventHandler(
      [&](std::vector<OVSDKSessionResponse> records) { delivered.set_value(std::move(records)); });
  manager->configureForBackgroundEvents([&] { finished.set_value(); }, nullptr);
  // No completion handler, so the record is collected first and then handed over as part of the
  // list.
  const auto task = manager->request(authUserRequest(), std::nullopt, nullptr);
  ASSERT_NE(task, nullptr);

  // It doesn't matter whether the handler has already run: a promise keeps its value until the
  // future is asked for it.
  auto records = delivered.get_future();
  auto done = finished.get_future();
  ASSERT_EQ(records.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  const auto handedOver = records.get();
  ASSERT_EQ(handedOver.size(), 1u);
  EXPECT_EQ(handedOver.front().sessionTask, task);
  EXPECT_EQ(handedOver.front().error, nullptr);
  EXPECT_FALSE(handedOver.front().responseData.empty());
  // Handing the records over empties the collection, unlike merely reading it.
  EXPECT_TRUE(manager->previousBackgroundResponses().empty());
}

TEST_F(SessionManagerTest, AnAnswerPastTheBoundFailsItsTask) {
  // One byte more than may be buffered is the smallest answer that has to fail.
  emulator_->injectFault(
      "/api/v2/huge",
      Fault::withStatus(200, std::string(URLSession::kMaxBufferedAnswerBytes + 1, 'x')));
  const auto request =
      OVSDKAPIRequest::make(OrvantaURLs::API_URL() + "/api/v2/huge", HTTPMethod::Get, nullptr);
  const auto record = send(*request->urlRequest());
  EXPECT_THAT(record.error, ErrorIs(OrvantaPlatform::Error::kURLErrorDomain,
                                    OrvantaPlatform::URLError::kDataLengthExceedsMaximum));
  // The bytes received before the limit was passed are not handed out as a partial answer.
  EXPECT_TRUE(record.responseData.empty());
}

TEST_F(SessionManagerTest, UploadStreamsAFileAndReportsProgress) {
  ScopedLogCapture log;
  // A file that doesn't exist is noticed before any task is created: the result is null and the
  // reason goes to the log.
  EXPECT_EQ(manager_->upload(authUserRequest(), URL::fileURL("/nonexistent/file.jpg"), "x", nullptr,
                             nullptr),
            nullptr);
  EXPECT_TRUE(log.contains("[eror] upload file does not exist at /nonexistent/file.jpg"));

  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("sdk-upload-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "photo.jpg";
  // The temporary stream is closed at the end of this statement, so all 102400 bytes are in the
  // file before the upload reads it.
  std::ofstream(file, std::ios::binary) << std::string(100 * 1024, 'x');

  URLRequest request(*URL::parse(OrvantaURLs::API_URL() + "/api/v2/sink"));
  request.setHTTPMethod("PUT");
  auto promise = std::make_shared<std::promise<OVSDKSessionResponse>>();
  auto future = promise->get_future();
  // Written by the progress handler and read by the test on different threads, hence atomic;
  // shared so that it lives as long as the handler.
  auto lastProgress = std::make_shared<std::atomic<std::int64_t>>(0);
  // Of the three numbers passed to the progress handler, the middle one is the running total that
  // is kept here.
  const auto task = manager_->upload(
      request, URL::fileURL(file.string()), "upload",
      [promise](const OVSDKSessionResponse& r) { promise->set_value(r); },
      [lastProgress](std::int64_t, std::int64_t soFar, std::int64_t) { *lastProgress = soFar; });
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(future.get().error, nullptr);
  // Read once the completion handler has run, so the last progress report, with the full size,
  // must have come before it.
  EXPECT_EQ(lastProgress->load(), 100 * 1024);
  const auto recorded = emulator_->requests();
  // The refused upload above sent nothing, which leaves this one as the only request.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded.front().bodySize, 100u * 1024u);
  std::filesystem::remove_all(dir);
}

TEST_F(SessionManagerTest, DownloadReplacesTheTarget) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("sdk-download-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto target = dir / "state.json";
  // "old" isn't valid JSON, so the parse at the end succeeds only if the downloaded content has
  // taken its place entirely.
  std::ofstream(target) << "old";

  URLRequest request(*URL::parse(OrvantaURLs::API_URL() + "/__emulator/state"));
  auto promise = std::make_shared<std::promise<OVSDKSessionResponse>>();
  auto future = promise->get_future();
  const auto task = manager_->download(
      request, URL::fileURL(target.string()), "download", nullptr,
      [promise](const OVSDKSessionResponse& r) { promise->set_value(r); }, nullptr);
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  // When the handler is called the file must already be at its target, since it is read straight
  // afterwards.
  EXPECT_EQ(future.get().error, nullptr);
  std::ifstream in(target);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(Value::fromJSON(content).ok()) << content;
  std::filesystem::remove_all(dir);
}

TEST_F(SessionManagerTest, InvalidatedSessionIsReplaced) {
  const auto first = manager_->session();
  first->invalidateAndCancel();
  // The replacement takes place asynchronously, so the old session may still be returned for a
  // moment.
  ASSERT_TRUE(eventually([&] { return manager_->session() != first; }));
  // The new session takes over the settings of the old one; the connection limit stands for them
  // here.
  EXPECT_EQ(manager_->session()->configuration().httpMaximumConnectionsPerHost,
            first->configuration().httpMaximumConnectionsPerHost);
  // The manager must be usable again without being rebuilt, so an ordinary signed request has to
  // succeed.
  const auto record = send(authUserRequest());
  EXPECT_EQ(record.error, nullptr);
  ASSERT_NE(record.urlResponse, nullptr);
  EXPECT_EQ(record.urlResponse->statusCode(), 200);
}

}  // namespace
}  // namespace OrvantaSDK
