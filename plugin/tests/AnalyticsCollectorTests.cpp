// The tracker and the plug-in's analytics against the local emulator's
// collector, over HTTPS on 127.0.0.1.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/platform/analytics/AnalyticsTracker.h"
#include "orvanta/plugin/OVAnalytics.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/testing/RoutedEmulator.h"
#include "orvanta/testing/TestSupport.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace std::chrono_literals;
using OrvantaPlatform::AnalyticsTracker;
using OrvantaPlatform::Value;
namespace fs = std::filesystem;

namespace {

using OrvantaTesting::eventually;

// Sends usage events to the emulator's collector, once through trackers built by hand and once
// through the plug-in's shared object, and compares what arrived with what was tracked. The
// fixture routes the emulator and points XDG_DATA_HOME at a temporary folder before a test creates
// a tracker. Delivery is not immediate, so the tests poll with eventually() before they read the
// collected events.
class AnalyticsCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(emulator_.route()); }
  void TearDown() override {
    // The environment belongs to the whole process, so values left here would reach the next test.
    // XDG_DATA_HOME is not listed because dataHome_ looks after it.
    for (const char* name : {"ORVANTA_CONNECT_TO", "ORVANTA_CA_FILE", "ORVANTA_CONSUMER_KEY",
                             "ORVANTA_CONSUMER_SECRET", "ORVANTA_DOMAIN", "ORVANTA_ANALYTICS_HOST"})
      unsetenv(name);
  }

  // A multiset keeps repeats, so an event delivered twice is counted twice. An event without an id
  // is kept as an empty string.
  std::multiset<std::string> collectedIds() {
    std::multiset<std::string> ids;
    for (const auto& e : emulator_.analyticsEvents()) ids.insert(e.getString("eid").value_or(""));
    return ids;
  }

  // Initialised in this order: dir_ needs tmp_, and dataHome_ needs dir_.
  OrvantaTesting::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  OrvantaTesting::ScopedEnv dataHome_{"XDG_DATA_HOME", dir_.string()};
  OrvantaTesting::RoutedEmulator emulator_;
};

TEST_F(AnalyticsCollectorTest, EventsStoredWhileTheCollectorIsDownArriveOnceAfterARestart) {
  std::mutex m;
  int retriesScheduled = 0;
  // Both trackers get the same database path, so the second finds what the first stored. The
  // scheduler refers to m and retriesScheduled, which are declared first in order to outlive the
  // trackers.
  auto config = [&] {
    OrvantaPlatform::EmitterConfiguration e;
    e.databasePath = (dir_ / "events.sqlite").string();
    // Retries never fire: only a new tracker sends again.
    e.retryScheduler = [&](std::chrono::milliseconds, std::function<void()>) {
      // The scheduler may be called from a thread other than the one polling the counter.
      std::lock_guard lock(m);
      ++retriesScheduled;
    };
    return e;
  };
  OrvantaPlatform::TrackerConfiguration t;
  t.appId = "com.example.app";
  t.base64Encoding = false;
  OrvantaPlatform::NetworkConfiguration network{emulator_.analyticsHost()};

  emulator_.setCollectorDown(true);
  std::set<std::string> tracked;
  {
    // The block ends this tracker's life before the second one opens the database, which stands in
    // for a restart.
    auto tracker = AnalyticsTracker::create("ns", network, {t, config()});
    for (int i = 0; i < 3; ++i) tracked.insert(tracker->track({"Publish", "Start", {}, {}, 1, {}}));
    // A scheduled retry shows that a send was tried and failed; without this wait the count below
    // could be taken before any attempt.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return retriesScheduled == 1;
    }));
    EXPECT_EQ(tracker->storedEventCount(), 3u);
  }
  EXPECT_TRUE(emulator_.analyticsEvents().empty());

  // The collector has to be up before the new tracker exists, since a failed first send would not
  // be retried.
  emulator_.setCollectorDown(false);
  auto tracker = AnalyticsTracker::create("ns", network, {t, config()});
  // All three arrive before anything new is tracked, so the stored events are sent on their own
  // account.
  ASSERT_TRUE(eventually([&] { return collectedIds().size() == 3; }));
  tracked.insert(tracker->track({"Upload", "Complete", {}, {}, 0, {}}));
  ASSERT_TRUE(eventually([&] { return collectedIds().size() == 4; }));
  // The collector records an event before the tracker has handled the answer and dropped its copy,
  // so this too is polled.
  EXPECT_TRUE(eventually([&] { return tracker->storedEventCount() == 0; }));

  auto ids = collectedIds();
  // The set hides repeats and shows only that nothing is lost or foreign; the counts below rule
  // out duplicates.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), tracked);
  for (const auto& id : tracked) EXPECT_EQ(ids.count(id), 1u) << id;
  for (const auto& e : emulator_.analyticsEvents()) {
    EXPECT_EQ(e.getString("_schema"),
              "iglu:com.snowplowanalytics.snowplow/payload_data/jsonschema/1-0-4");
    EXPECT_EQ(e.getString("aid"), "com.example.app");
  }
}

// The only test of this program that uses the process-wide analytics object.
TEST_F(AnalyticsCollectorTest, SharedAnalyticsReportsToTheEnvironmentsCollector) {
  auto analytics = OrvantaAmbrelPlugin::OVAnalytics::shared();
  ASSERT_EQ(analytics, OrvantaAmbrelPlugin::OVAnalytics::shared());
  analytics->setSubjectUserId("Ab12");
  analytics->trackPublish(3);
  // Exactly one event is expected, so setting the user id must not send one itself.
  ASSERT_TRUE(eventually([&] { return emulator_.analyticsEvents().size() == 1; }));
  Value e = emulator_.analyticsEvents().front();
  EXPECT_EQ(e.getString("se_ca"), "Publish");
  EXPECT_EQ(e.getString("se_ac"), "Start");
  EXPECT_EQ(e.getString("se_va"), "3");
  EXPECT_EQ(e.getString("aid"), "com.orvanta.AmbrelPlugin");
  EXPECT_EQ(e.getString("tna"), "OVAXPlugin");
  EXPECT_EQ(e.getString("uid"), "Ab12");
  EXPECT_EQ(e.getString("ua"), OrvantaCore::TQNetworking::userAgent());
  // In the Snowplow protocol cx carries the contexts in Base64 and co as plain JSON; only the
  // plain form may be used.
  EXPECT_FALSE(e.get("cx"));
  auto contexts = Value::fromJSON(e.getString("co").value_or(""));
  ASSERT_THAT(contexts, IsOk());
  std::set<std::string> schemas;
  for (const auto& c : *contexts->get("data")->asArray()) schemas.insert(*c.getString("schema"));
  EXPECT_TRUE(schemas.count("iglu:com.snowplowanalytics.snowplow/client_session/jsonschema/1-0-2"));
  EXPECT_TRUE(
      schemas.count("iglu:com.snowplowanalytics.snowplow/desktop_context/jsonschema/1-0-0"));
  // The database lies under the fixture's XDG_DATA_HOME, so the user's own data folder is not
  // used.
  EXPECT_TRUE(fs::exists(dir_ / "orvanta" / "analytics-OVAXPlugin.sqlite"));
}

}  // namespace
