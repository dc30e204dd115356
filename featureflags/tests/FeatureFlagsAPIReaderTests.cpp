/*
 * Runs the API reader against an emulated service, with a signed-in user for each test. The first
 * tests change what the service sends and check how the reader turns it into a set or an error.
 * The end-to-end tests put a flags manager over the reader and a user-defaults store, and follow a
 * set from the service to the caller and into the store. Answers arrive on the API manager's
 * response queue, so tests collect them in shared boxes or poll the store.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/api/tests/ApiTestSupport.h"
#include "orvanta/featureflags/FeatureFlagsAPIReader.h"
#include "orvanta/featureflags/FeatureFlagsManager.h"
#include "orvanta/featureflags/UserDefaultsFeatureFlagsStore.h"
#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/foundation/core/tests/CoreTestSupport.h"
#include "orvanta/platform/storage/UserDefaults.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/areas/FeatureFlagsArea.h"

using namespace OrvantaFeatureFlag;
using namespace std::chrono_literals;
using OrvantaAPI::FeatureFlagsAPILoader;
using OrvantaAPITest::Collector;
using OrvantaAPITest::eventually;
using OrvantaPlatform::Date;
using OrvantaPlatform::Map;
using OrvantaPlatform::Value;
using OrvantaTesting::FeatureFlagsArea;

namespace {

class FeatureFlagsAPIReaderTest : public OrvantaAPITest::EmulatorTest {
 protected:
  // The base set-up runs first and the base tear-down last, so the token is set and cleared while
  // the base fixture is up.
  void SetUp() override {
    EmulatorTest::SetUp();
    emulator_->addUser("alice", "secret1");
    auto [key, secret] = emulator_->issueAccessToken("alice");
    OrvantaCore::TQNetworking::setToken(OrvantaSDK::OAuthCredential(key, secret));
  }
  void TearDown() override {
    // The token is set through a static function and belongs to no fixture object, so it is
    // cleared here to keep it from reaching the next test.
    OrvantaCore::TQNetworking::setToken(std::nullopt);
    EmulatorTest::TearDown();
  }

  // Makes a new reader and loader on each call, over the fixture's API manager. Without an
  // argument the loader gets no prefix filter.
  std::shared_ptr<FeatureFlagsAPIReader> reader(std::optional<std::string> prefix = {}) const {
    return std::make_shared<FeatureFlagsAPIReader>(
        std::make_shared<FeatureFlagsAPILoader>(std::move(prefix), manager_));
  }
  // Turns the callback into a return value by waiting. The box is shared with the callback, so an
  // answer after the wait has run out still has a place to go, and an empty box gives a
  // placeholder error instead of an out-of-range read.
  static FeatureFlagsFetchResult load(FeatureFlagsReader& remote) {
    auto answers = std::make_shared<Collector<FeatureFlagsFetchResult>>();
    remote.loadFeatureFlags([answers](const FeatureFlagsFetchResult& r) { answers->add(r); });
    EXPECT_TRUE(answers->waitFor(1));
    auto got = answers->values();
    return got.empty() ? FeatureFlagsFetchResult(FeatureFlagFetchError::api("no answer")) : got[0];
  }
  void answer(FeatureFlagsArea::Answer shape) {
    emulator_->withArea<FeatureFlagsArea>([&](FeatureFlagsArea& area) { area.setAnswer(shape); });
  }

  OrvantaCore::testing::IsolatedEnvironment env_;
};

TEST_F(FeatureFlagsAPIReaderTest, ReadsEveryKindAndSkipsWhatItCannotRead) {
  // Eight entries go in and five come out. The null under a known name is skipped and logged,
  // while the last two names are left out without such a line. The 1.0 has to arrive as a Double
  // although it is whole.
  emulator_->setFeatureFlags(Value(Map{{"apps.ios.test-boolean", true},
                                       {"apps.ios.test-int", 3},
                                       {"apps.ios.test-double", 2.5},
                                       {"apps.ios.auto-backup-min-battery-level", 1.0},
                                       {"apps.ios.test-string", nullptr},
                                       {"apps.ios.auto-backup-folder-name", "Backups"},
                                       {"apps.ios.no-such-flag", 1},
                                       {"apps.mac.machine-learning.enable", false}}),
                             700000000.25);
  // Has to exist before the load, or the line about the skipped flag would be missed.
  OrvantaPlatform::ScopedLogCapture capture;
  auto result = load(*reader(FeatureFlagsAPILoader::Constants::defaultPrefixFilter));
  ASSERT_TRUE(result.ok()) << result.error().message;
  const FeatureFlags& flags = result.value();
  EXPECT_EQ(flags.flags(),
            makeFeatureFlagDictionary({
                {FeatureFlagKey::testBoolean, FeatureFlagValue::boolean(true)},
                {FeatureFlagKey::testInt, FeatureFlagValue::int_(3)},
                {FeatureFlagKey::testDouble, FeatureFlagValue::double_(2.5)},
                {FeatureFlagKey::autoBackupMinBatteryLevel, FeatureFlagValue::double_(1.0)},
                {FeatureFlagKey::autoBackupFolderName, FeatureFlagValue::string("Backups")},
            }));
  // The service counts seconds from 2001, so 700000000.25 becomes 1678307200.25 in Unix time. That
  // is long past the shelf life, yet the reader does not judge freshness.
  EXPECT_EQ(flags.creationDate(), (Date{Date::kReferenceDateOffset + 700000000.25}));
  EXPECT_FALSE(flags.isFresh()) << "whatever the service sends is a success";
  std::vector<std::string> lines;
  // Picks out the decoding message, so unrelated log lines do not disturb the comparison.
  for (const auto& r : capture.records()) {
    if (r.message.find("Failed to decode feature flags JSON") != std::string::npos)
      lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Failed to decode feature flags JSON for key: apps.ios.test-string"}));
}

// Flags missing from the root is a decode failure, and a missing root is an API failure. A missing
// date is no failure: the set is dated when it is decoded and so is fresh.
TEST_F(FeatureFlagsAPIReaderTest, AnswersLackingAPart) {
  answer(FeatureFlagsArea::Answer::withoutFlags);
  EXPECT_EQ(load(*reader()), FeatureFlagsFetchResult(FeatureFlagFetchError::decode(
                                 "Failed to decode JSON to FeatureFlags.")));
  answer(FeatureFlagsArea::Answer::withoutRoot);
  EXPECT_EQ(load(*reader()), FeatureFlagsFetchResult(FeatureFlagFetchError::api(
                                 "Response JSON does not contain feature flags.")));
  answer(FeatureFlagsArea::Answer::withoutDate);
  auto undated = load(*reader());
  ASSERT_TRUE(undated.ok());
  EXPECT_TRUE(undated.value().isFresh());
}

// Adds a local store and a one-flag set to the signed-in fixture.
class FeatureFlagsEndToEndTest : public FeatureFlagsAPIReaderTest {
 protected:
  void SetUp() override {
    FeatureFlagsAPIReaderTest::SetUp();
    // The current date matters here: the local store refuses a stale set, so nothing would be kept
    // otherwise.
    emulator_->setFeatureFlags(Value(Map{{"apps.ios.test-int", 11}}));  // dated at each request
    local_ = std::make_shared<UserDefaultsFeatureFlagsStore>(
        OrvantaPlatform::UserDefaults::suite("flags.end-to-end"));
  }
  // The store answers before the call returns, so the local can be captured by reference. A
  // missing, stale or unreadable entry gives nothing.
  std::optional<FeatureFlags> stored() const {
    std::optional<FeatureFlags> out;
    local_->loadFeatureFlags([&](const FeatureFlagsFetchResult& r) {
      if (r.ok()) out = r.value();
    });
    return out;
  }

  std::shared_ptr<UserDefaultsFeatureFlagsStore> local_;
};

TEST_F(FeatureFlagsEndToEndTest, TheServicesSetIsDeliveredAndKept) {
  auto manager = FeatureFlagsManager::make(local_, reader());
  EXPECT_EQ(manager->getValueSync<std::int64_t>(FeatureFlagKey::testInt, -1), 11);
  // Read without polling, so the manager has to save the set before it hands out the value.
  auto kept = stored();
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)[FeatureFlagKey::testInt], FeatureFlagValue::int_(11));

  // Answered from the local store now: no second request.
  EXPECT_EQ(manager->getValueSync<std::int64_t>(FeatureFlagKey::testInt, -1), 11);
  EXPECT_EQ(recordedCount("/api/v2/featureflags"), 1u);
}

TEST_F(FeatureFlagsEndToEndTest, GetValueSyncOnTheResponseQueueReturnsTheDefaultAtOnce) {
  auto manager = FeatureFlagsManager::make(local_, reader());
  // Holds the value together with the time the call took, measured on the response queue itself.
  auto result = std::make_shared<Collector<std::pair<std::int64_t, std::chrono::nanoseconds>>>();
  // Any completion of the API manager runs on its response queue.
  manager_->makeRequest(nullptr, false, [manager, result](const OrvantaAPI::TQAPIResponsePtr&) {
    const auto start = std::chrono::steady_clock::now();
    // The flags answer needs the very queue this block occupies, so waiting here could only end in
    // a time-out. The call has to notice this and give the default.
    auto v = manager->getValueSync<std::int64_t>(FeatureFlagKey::testInt, -1);
    result->add({v, std::chrono::steady_clock::now() - start});
  });
  ASSERT_TRUE(result->waitFor(1));
  EXPECT_EQ(result->values()[0].first, -1);
  EXPECT_LT(result->values()[0].second, 1s);
  // The request begun by that call still completes once the queue is free, and its set is stored.
  ASSERT_TRUE(eventually([&] { return stored().has_value(); }));
}

TEST_F(FeatureFlagsEndToEndTest, AnAnswerAfterTheWaitIsDroppedButKept) {
  // The request starts only once the wait is over, so its answer comes late
  // however slowly this machine runs.
  manager_->pause();
  // This is the flags manager, with a wait of 50ms. The paused manager_ is the API manager beneath
  // it.
  auto manager = FeatureFlagsManager::make(local_, reader(), 50ms);
  EXPECT_EQ(manager->getValueSync<std::int64_t>(FeatureFlagKey::testInt, -1), -1);
  manager_->resume();
  // The caller already has its default, but the late set must still be saved. That happens on
  // another thread, hence the polling.
  ASSERT_TRUE(eventually([&] { return stored().has_value(); }));
  drainResponses();
}

}  // namespace
