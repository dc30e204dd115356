/*
 * Tests the provider that fetches upload limits through the API manager, alone and beneath a cache
 * and a limits manager. Whatever goes wrong on the way, callers are expected to get a null pointer
 * and the log one line. The blocking call is checked for its time-out and for refusing to wait on
 * the response queue. Counting the requests that reached the emulated service shows when limits
 * were fetched anew and when calls were joined or served from the cache.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/api/TQAPIUploadLimitsProvider.h"
#include "orvanta/api/tests/ApiTestSupport.h"
#include "orvanta/model/InMemoryUploadLimitsProvider.h"
#include "orvanta/model/UploadLimitsManager.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/areas/UploadLimitsArea.h"

using namespace OrvantaAPI;
using namespace OrvantaAPITest;
using OrvantaModel::FileType;
using OrvantaModel::UploadLimitsPtr;
using OrvantaPlatform::Map;
using OrvantaPlatform::ScopedLogCapture;
using OrvantaPlatform::Value;
using OrvantaTesting::Fault;
using OrvantaTesting::UploadLimitsArea;

namespace {

constexpr const char* kLimitsPath = "/api/v2/user/alice!uploadlimits";
constexpr const char* kFailureLine = "Failed to retrieve uploadlimits from API v2.";
constexpr const char* kResponseQueueLine =
    "Upload limits cannot be waited for on the API response queue.";

class UploadLimitsProviderTest : public SignedInEmulatorTest {
 protected:
  // The limits the asynchronous call delivers (null for nothing).
  UploadLimitsPtr fetch(TQAPIUploadLimitsProvider& provider, const std::string& user = "alice") {
    // Shared with the completion, which may run after this function has given up waiting and
    // returned.
    auto answers = std::make_shared<Collector<UploadLimitsPtr>>();
    provider.getUploadLimits(user, [answers](const UploadLimitsPtr& l) { answers->add(l); });
    EXPECT_TRUE(answers->waitFor(1));
    auto got = answers->values();
    // Null can mean that null was delivered or that nothing came; the expectation above fails in
    // the second case and so tells them apart.
    return got.empty() ? nullptr : got[0];
  }
};

}  // namespace

TEST_F(UploadLimitsProviderTest, DeliversTheServicesLimitsSignedWithTheStoredToken) {
  TQAPIUploadLimitsProvider provider(manager_);
  UploadLimitsPtr limits = fetch(provider);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->uri(), kLimitsPath);
  EXPECT_EQ(limits->allUploadLimits().size(), 4u);
  ASSERT_TRUE(limits->rawUploadLimit());
  EXPECT_TRUE(limits->rawUploadLimit()->acceptedFileExtensions().contains("dng"));
  auto jpg = limits->imageUploadLimit()->acceptedFileTypes().at(0);
  EXPECT_EQ(jpg->mimeType(), "image/jpeg");
  EXPECT_EQ(jpg->magicBytes().at(0)->bytes(), (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}));
  EXPECT_EQ(limits->imageUploadLimit()->acceptedFileTypes().at(4)->magicBytesOffset(), 4u);
  EXPECT_EQ(limits->videoUploadLimit()->maxDuration(), 1320u);

  auto requests = requestsTo(kLimitsPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The token is looked for with its quotes, so a longer token that merely starts the same way
  // does not match.
  EXPECT_NE(requests[0].header("Authorization").find("oauth_token=\"" + token_.first + "\""),
            std::string::npos);

  // The blocking call sends a second request, so the provider keeps no answer of its own. The
  // refresh after it sends none, which leaves the count at 2.
  EXPECT_EQ(provider.getUploadLimitsSync("alice")->uri(), kLimitsPath);
  provider.refresh();
  EXPECT_EQ(requestsTo(kLimitsPath).size(), 2u);
}

TEST_F(UploadLimitsProviderTest, GoesInFrontOfTheQueueAndNamesTheUserAsOneSegment) {
  // The blank and the slash in the name would both change the path if they were inserted
  // unescaped.
  emulator_->addUser("j doe/x", "secret2");
  auto token = emulator_->issueAccessToken("j doe/x");
  // Replaces the token of the fixture's user, so the request is signed for the user whose limits
  // it asks for.
  OrvantaCore::TQNetworking::setToken(OrvantaSDK::OAuthCredential(token.first, token.second));
  // One request at a time, so the answers come in the order the requests start.
  TQAPIManager::Configuration oneAtATime;
  oneAtATime.maximumConcurrentRequests = 1;
  auto serial = TQAPIManager::make(oneAtATime);
  auto order = std::make_shared<Collector<std::string>>();
  serial->pause();
  // Queued first and without priority. The limits request made after it must still be answered
  // before it.
  serial->makeRequest(get("!authuser"), false,
                      [order](const TQAPIResponsePtr&) { order->add("authuser"); });
  TQAPIUploadLimitsProvider provider(serial);
  provider.getUploadLimits("j doe/x", [order](const UploadLimitsPtr& limits) {
    order->add(limits ? limits->uri() : "nothing");
  });
  serial->resume();
  ASSERT_TRUE(order->waitFor(2));
  serial->cancelAll();
  // The delivered address has the name in plain form, while the request that was sent carries it
  // escaped. With the slash as %2F the name stays one path segment.
  EXPECT_EQ(order->values(),
            (std::vector<std::string>{"/api/v2/user/j doe/x!uploadlimits", "authuser"}));
  EXPECT_EQ(requestsTo("/api/v2/user/j%20doe%2Fx!uploadlimits").size(), 1u);
}

TEST_F(UploadLimitsProviderTest, UnreadableAnswersGiveNothingAndOneLogLine) {
  struct Row {
    const char* what;
    std::optional<Value> response;  // the area's "Response"
    std::optional<Fault> fault;
  } rows[] = {
      {"Response without UserUploadLimits", Value(Map{{"Uri", kLimitsPath}}), std::nullopt},
      {"Response without Uri", Value(Map{{"UserUploadLimits", OrvantaPlatform::Array{}}}),
       std::nullopt},
      {"an error answer without Response", std::nullopt, Fault::withStatus(500)},
      {"a 200 without Response", std::nullopt, Fault::withStatus(200, R"({"Code":200})")},
      {"not JSON", std::nullopt, Fault::ofKind(Fault::Kind::MalformedJSON)},
      {"the connection dropped", std::nullopt, Fault::ofKind(Fault::Kind::Drop)},
  };
  TQAPIUploadLimitsProvider provider(manager_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Faults and answers persist on the emulator, so each row clears what the one before it left
    // behind.
    emulator_->clearFaults();
    // A null value brings back the area's ordinary limits, as the successful fetch after the loop
    // shows. Rows with a fault therefore fail through the fault alone.
    emulator_->setUploadLimits(row.response.value_or(Value()));
    if (row.fault) emulator_->injectFault(kLimitsPath, row.fault->once());
    // A new capture for each row keeps the count at exactly one line per failed fetch.
    ScopedLogCapture capture;
    EXPECT_EQ(fetch(provider), nullptr);
    // Read straight after the fetch returns, so the line has to be logged before the completion is
    // called.
    EXPECT_EQ(capture.count(kFailureLine), 1u);
  }
  emulator_->setUploadLimits(Value());
  // The same provider works again after six failures; none of them leaves a lasting state.
  EXPECT_TRUE(fetch(provider));

  // Without a client credential no request can be made: the manager answers.
  OrvantaTesting::ClientCredentialScope none(nullptr);
  ScopedLogCapture capture;
  EXPECT_EQ(fetch(provider), nullptr);
  EXPECT_EQ(capture.count(kFailureLine), 1u);
}

TEST_F(UploadLimitsProviderTest, TheWaitEndsAtItsTimeOutAndALateAnswerIsDropped) {
  TQAPIUploadLimitsProvider provider(manager_, 50ms);
  // The request starts only once the wait is over, so its answer comes late
  // however slowly this machine runs.
  manager_->pause();
  const auto started = std::chrono::steady_clock::now();
  // Times out because the paused manager does not start the request. The request itself stays in
  // the queue.
  EXPECT_EQ(provider.getUploadLimitsSync("alice"), nullptr);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 50ms);
  // The upper bound shows that the 50ms given to the constructor were used and not the longer
  // default.
  EXPECT_LT(waited, TQAPIUploadLimitsProvider::kSyncTimeout);
  // An equal request joins the waiting one, so its answer comes right after
  // the late answer was handed to the finished wait.
  auto answers = std::make_shared<Collector<UploadLimitsPtr>>();
  provider.getUploadLimits("alice", [answers](const UploadLimitsPtr& l) { answers->add(l); });
  manager_->resume();
  ASSERT_TRUE(answers->waitFor(1));
  EXPECT_TRUE(answers->values()[0]);
  // Only one request was sent, which proves that the second call really joined the one the
  // finished wait had left behind.
  EXPECT_EQ(requestsTo(kLimitsPath).size(), 1u);
}

TEST_F(UploadLimitsProviderTest, OnTheResponseQueueTheWaitGivesNothingAtOnce) {
  TQAPIUploadLimitsProvider provider(manager_);
  // This second provider uses the same API manager, so it shares the response queue and must
  // refuse to wait there too.
  OrvantaModel::UploadLimitsManager limits(std::make_shared<TQAPIUploadLimitsProvider>(manager_));
  auto done = std::make_shared<Collector<bool>>();
  ScopedLogCapture capture;
  const auto started = std::chrono::steady_clock::now();
  // A null request is answered by the manager itself, which makes it a quick way to run code on
  // the response queue.
  manager_->makeRequest(nullptr, false, [&, done](const TQAPIResponsePtr&) {
    // Completions are delivered on this queue, so waiting here would hold up the very answer being
    // waited for. The call logs a line and returns null instead.
    EXPECT_EQ(provider.getUploadLimitsSync("alice"), nullptr);
    // The defaults decide at once.
    EXPECT_EQ(limits.getAcceptedFileType(OrvantaPlatform::URL::fileURL("/p/a.heic"), "alice"),
              FileType::image);
    // Without the service's limits dng is not accepted, although it is a RAW type once they are
    // loaded, as the last test shows.
    EXPECT_EQ(limits.getAcceptedFileType(OrvantaPlatform::URL::fileURL("/p/a.dng"), "alice"),
              std::nullopt);
    done->add(true);
  });
  ASSERT_TRUE(done->waitFor(1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // One for the call itself, one for heic (an image at the first check), four for dng.
  EXPECT_EQ(capture.count(kResponseQueueLine), 6u);
  // The refusal comes before any request is made, so nothing is left in the queue either.
  EXPECT_TRUE(requestsTo(kLimitsPath).empty());
}

TEST_F(UploadLimitsProviderTest, AManagerOverACacheOverTheService) {
  auto service = std::make_shared<TQAPIUploadLimitsProvider>(manager_);
  auto cache = OrvantaModel::InMemoryUploadLimitsProvider::make(
      service, OrvantaModel::InMemoryUploadLimitsProvider::defaultCacheExpirationInterval);
  OrvantaModel::UploadLimitsManager limits(cache);
  auto url = [](const char* path) { return OrvantaPlatform::URL::fileURL(path); };
  // The blanks around the name do not matter: this call and the next two, made for "alice", are
  // served by one request.
  EXPECT_EQ(limits.getAcceptedFileType(url("/p/a.dng"), " alice "), FileType::raw);
  EXPECT_EQ(limits.getAcceptedFileType(url("/p/a.xmp"), "alice"), FileType::sidecar);
  // An extension that is not accepted is also decided from the cached limits and causes no new
  // fetch.
  EXPECT_EQ(limits.getAcceptedFileType(url("/p/a.txt"), "alice"), std::nullopt);
  EXPECT_EQ(requestsTo(kLimitsPath).size(), 1u);
  limits.refresh();
  EXPECT_TRUE(limits.isAcceptedVideoFileType("MOV", "alice"));
  // The refresh reaches the cache through the limits manager, so the next question needs new
  // limits and raises the count from 1 to 2.
  EXPECT_EQ(requestsTo(kLimitsPath).size(), 2u);
}
