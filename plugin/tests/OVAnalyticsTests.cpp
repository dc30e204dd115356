/*
 * Checks what analytics calls put on the wire, how context schemas map and how the default tracker
 * is set up. The fixture builds trackers whose transport parses each request body, appends the
 * events to one shared list and answers 200, so no collector is needed. Tests pass a call to
 * sent(), which waits for that list to grow by one and returns the newest event for field checks.
 * The schema and entity tests work on plain values, and the last test reads its settings from
 * environment variables that must be set before the tracker is made.
 */
#include "orvanta/plugin/OVAnalytics.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/sdk/OrvantaURLs.h"
#include "orvanta/testing/TestSupport.h"

using namespace OrvantaAmbrelPlugin;
using namespace std::chrono_literals;
using OrvantaPlatform::AnalyticsTracker;
using OrvantaPlatform::CollectorReply;
using OrvantaPlatform::CollectorRequest;
using OrvantaPlatform::Map;
using OrvantaPlatform::Value;
namespace fs = std::filesystem;

namespace {

using OrvantaTesting::eventually;

class OVAnalyticsTest : public ::testing::Test {
 protected:
  // Each tracker gets a store of its own.
  std::shared_ptr<AnalyticsTracker> tracker(bool withSubject) {
    // With contexts off and Base64 off, a context on an event could only come from the call under
    // test and would show up readable under "co", the field the first test expects to be absent.
    OrvantaPlatform::TrackerConfiguration t;
    t.appId = OVAnalytics::kAppId;
    t.applicationContext = t.platformContext = t.sessionContext = false;
    t.base64Encoding = false;
    OrvantaPlatform::EmitterConfiguration e;
    // The counter is raised before use, so a test's first tracker writes events1.sqlite and its
    // second events2.sqlite. Both use the same namespace, so the file name is what keeps their
    // stores apart.
    e.databasePath = (dir_ / ("events" + std::to_string(++stores_) + ".sqlite")).string();
    e.transport = [this](const CollectorRequest& r, std::function<void(CollectorReply)> done) {
      auto body = Value::fromJSON(r.body);
      {
        // The lock ends before done runs, so whatever the completion sets off never meets m_ held
        // by this thread.
        std::lock_guard lock(m_);
        for (const auto& ev : *body->get("data")->asArray()) events_.push_back(ev);
      }
      // Snowplow emitters keep events that were not accepted and send them again; a failing status
      // here could add the same event twice and upset the count in sent().
      done(CollectorReply{200, nullptr});
    };
    std::vector<AnalyticsTracker::Configuration> configs{t, e};
    // Without this entry the tracker has no subject at all, which the user id test relies on for
    // its second tracker.
    if (withSubject) configs.push_back(OrvantaPlatform::SubjectConfiguration{});
    return AnalyticsTracker::create(
        OVAnalytics::kNamespace, OrvantaPlatform::NetworkConfiguration{"collector.test"}, configs);
  }

  // Runs one call and returns the one event it produced.
  Value sent(const std::function<void()>& call) {
    // Taken before the call, since an event that arrived first would otherwise be counted in and
    // the wait would miss it. With 4 events stored, the wait ends at exactly 5, so a call must
    // send one event and none may still be under way.
    std::size_t before = count();
    call();
    EXPECT_TRUE(eventually([&] { return count() == before + 1; }));
    std::lock_guard lock(m_);
    return events_.back();
  }

  // Takes m_ itself, so it must not be called with the lock held: std::mutex is not recursive.
  std::size_t count() {
    std::lock_guard lock(m_);
    return events_.size();
  }

  // Must stay ahead of dir_, whose initializer reads it; members are built in the order of
  // declaration.
  OrvantaTesting::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  int stores_ = 0;
  std::mutex m_;
  std::vector<Value> events_;
};

TEST_F(OVAnalyticsTest, EachOperationSendsItsStructuredEvent) {
  auto analytics = OVAnalytics::make(tracker(false));
  using UA = OVAnalytics::UploadAction;
  // An empty label or property means that the field must be missing from the event, not that it is
  // blank.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* category;
    const char* action;
    std::optional<std::string> label;
    std::optional<std::string> property;
    const char* value;
  };
  // Only the publish count reaches the value field: 3 becomes "3", while uploads and logins send
  // "0". An error code travels as the property, so -1011 becomes "-1011", but only next to a
  // label; without one the 7 is dropped. Other upload actions drop both, as the complete row
  // shows.
  const Case cases[] = {
      {"login start",
       [&] { analytics->trackLogin("jdoe", OVAnalytics::LoginAction::start); },
       "Login",
       "Start",
       "jdoe",
       {},
       "0"},
      {"login complete",
       [&] { analytics->trackLogin("jdoe", OVAnalytics::LoginAction::complete); },
       "Login",
       "Complete",
       "jdoe",
       {},
       "0"},
      {"publish", [&] { analytics->trackPublish(3); }, "Publish", "Start", {}, {}, "3"},
      {"upload error", [&] { analytics->trackUpload(UA::error, "File is broken", -1011); },
       "Upload", "Error", "File is broken", "-1011", "0"},
      {"destination",
       [&] { analytics->trackUpload(UA::error, "Destination Gallery is invalid", 1); }, "Upload",
       "Error", "Destination Gallery is invalid", "1", "0"},
      {"error without label",
       [&] { analytics->trackUpload(UA::error, std::nullopt, 7); },
       "Upload",
       "Error",
       {},
       {},
       "0"},
      {"complete drops label",
       [&] { analytics->trackUpload(UA::complete, "ignored", 7); },
       "Upload",
       "Complete",
       {},
       {},
       "0"},
      {"cancelled",
       [&] { analytics->trackUpload(UA::cancelled, std::nullopt, 0); },
       "Upload",
       "Cancelled",
       {},
       {},
       "0"},
      {"queue",
       [&] { analytics->trackUpload(UA::queueUpload, std::nullopt, 0); },
       "Upload",
       "Queue Upload",
       {},
       {},
       "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value e = sent(c.call);
    EXPECT_EQ(e.getString("e"), "se");
    EXPECT_EQ(e.getString("se_ca"), c.category);
    EXPECT_EQ(e.getString("se_ac"), c.action);
    EXPECT_EQ(e.getString("se_la"), c.label);
    EXPECT_EQ(e.getString("se_pr"), c.property);
    EXPECT_EQ(e.getString("se_va"), c.value);
    EXPECT_EQ(e.getString("aid"), "com.orvanta.AmbrelPlugin");
    EXPECT_EQ(e.getString("tna"), "OVAXPlugin");
    // No event carries a context of its own.
    EXPECT_FALSE(e.get("co"));
  }
}

TEST_F(OVAnalyticsTest, SubjectUserIdTravelsWithLaterEvents) {
  auto analytics = OVAnalytics::make(tracker(true));
  analytics->setSubjectUserId("Ab12");
  EXPECT_EQ(sent([&] { analytics->trackPublish(1); }).getString("uid"), "Ab12");
  analytics->setSubjectUserId(std::nullopt);
  // Clearing the id has to remove the field altogether, so the test asks for any value under "uid"
  // rather than for a string.
  EXPECT_FALSE(sent([&] { analytics->trackPublish(1); }).get("uid"));

  // Without a subject nothing is set.
  auto bare = OVAnalytics::make(tracker(false));
  // A call without effect rather than a failure: the event after it is still sent, only without a
  // user id.
  bare->setSubjectUserId("Ab12");
  EXPECT_FALSE(bare->tracker()->subject());
  EXPECT_FALSE(sent([&] { bare->trackPublish(1); }).get("uid"));
}

TEST(SnowplowContext, SchemasMapBothWays) {
  const std::pair<SnowplowContext, const char*> table[] = {
      {SnowplowContext::app, "iglu:com.orvanta/app/jsonschema/1-0-0"},
      {SnowplowContext::collection, "iglu:com.orvanta/collection/jsonschema/1-0-0"},
      {SnowplowContext::device, "iglu:com.orvanta/device/jsonschema/1-0-0"},
      {SnowplowContext::image, "iglu:com.orvanta/image/jsonschema/1-0-1"},
      {SnowplowContext::node, "iglu:com.orvanta/node/jsonschema/1-0-3"},
      {SnowplowContext::screen, "iglu:com.orvanta/screen/jsonschema/1-0-0"},
      {SnowplowContext::testing, "iglu:com.orvanta/testing/jsonschema/1-0-0"},
      {SnowplowContext::user, "iglu:com.orvanta/user/jsonschema/1-0-0"},
  };
  // Each row is checked in both directions, so a schema version changed on one side alone fails
  // here.
  for (auto [context, schema] : table) {
    EXPECT_EQ(rawValue(context), schema);
    EXPECT_EQ(snowplowContextFromRawValue(schema), context);
  }
  // Only the exact text matches: node at 1-0-0 is refused because the known version is 1-0-3, and
  // so are a capital in User and the bare name.
  for (const char* other : {"iglu:com.orvanta/node/jsonschema/1-0-0",
                            "iglu:com.orvanta/User/jsonschema/1-0-0", "", "node"})
    EXPECT_EQ(snowplowContextFromRawValue(other), std::nullopt) << other;
}

TEST(OVAnalyticContextHandler, MakesOneEntryPerDictionary) {
  OVAnalyticContextHandler handler;
  EXPECT_TRUE(handler.entities().empty());
  // User is filled in before node, yet the node entries are expected first: the result does not
  // follow the order of insertion. One user dictionary and two node dictionaries make three
  // entities.
  handler.contexts[SnowplowContext::user] = {Map{{"id", "u1"}}};
  handler.contexts[SnowplowContext::node] = {Map{{"id", "n1"}}, Map{{"id", "n2"}}};
  auto entities = handler.entities();
  ASSERT_EQ(entities.size(), 3u);
  EXPECT_EQ(entities[0].schema(), "iglu:com.orvanta/node/jsonschema/1-0-3");
  EXPECT_EQ(entities[1].data(), Value(Map{{"id", "n2"}}));
  EXPECT_EQ(entities[2].schema(), "iglu:com.orvanta/user/jsonschema/1-0-0");
}

TEST_F(OVAnalyticsTest, MakeTrackerUsesTheEnvironmentsCollectorAndTheUserAgent) {
  // Both variables are in place before the tracker is made, so its store lands in the temporary
  // folder and its collector is the test host.
  OrvantaTesting::ScopedEnv dataHome("XDG_DATA_HOME", dir_.string());
  OrvantaTesting::ScopedEnv host("ORVANTA_ANALYTICS_HOST", "collector.example.test");
  auto t = OVAnalytics::makeTracker();
  EXPECT_EQ(OrvantaSDK::OrvantaURLs::analyticsURL(), "collector.example.test");
  EXPECT_EQ(t->collectorURL(), "https://collector.example.test/com.snowplowanalytics.snowplow/tp2");
  EXPECT_EQ(t->appId(), "com.orvanta.AmbrelPlugin");
  EXPECT_EQ(t->trackerNamespace(), "OVAXPlugin");
  ASSERT_TRUE(t->subject());
  EXPECT_EQ(t->subject()->userAgent(), OrvantaCore::TQNetworking::userAgent());
  EXPECT_EQ(t->subject()->userId(), std::nullopt);
  // The tracker is let go first, so the check looks at the store it leaves behind on disk.
  t.reset();
  EXPECT_TRUE(fs::exists(dir_ / "orvanta" / "analytics-OVAXPlugin.sqlite"));
}

}  // namespace
