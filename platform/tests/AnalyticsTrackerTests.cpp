/*
 * Runs the analytics tracker from track() to the body of the collector request, over a real SQLite
 * store in a temporary directory. The fixture supplies the surroundings: a transport that records
 * requests and answers at once, a scheduler that holds retries until they are fired, and a clock
 * that moves when a test moves it. Tests configure the emitter, create a tracker, track events and
 * wait with eventually() for the sends, then decode the recorded bodies. Restarts are played by
 * ending one tracker and creating another on the same database path. The last test swaps in a
 * transport that leaves sends unanswered until told.
 */
#include "orvanta/platform/analytics/AnalyticsTracker.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/testing/TestSupport.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaPlatform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using OrvantaTesting::eventually;

// Maps the URL alphabet back to the standard one and restores the padding to a multiple of four:
// "YWI" becomes "YWI=" and decodes to "ab".
std::optional<std::string> base64URLDecode(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4) text += '=';
  auto data = base64Decode(text);
  if (!data) return std::nullopt;
  return std::string(data->begin(), data->end());
}

// Records every request and answers as told.
struct FakeCollector {
  // Guards requests and answer. Tests assign answer directly only before a tracker exists and go
  // through setAnswer afterwards.
  std::mutex m;
  std::vector<CollectorRequest> requests;
  std::function<CollectorReply(std::size_t attempt)> answer = [](std::size_t) {
    return CollectorReply{200, nullptr};
  };

  // The returned function points back at this collector, which must therefore outlive every
  // tracker that uses it.
  CollectorTransport transport() {
    return [this](const CollectorRequest& r, std::function<void(CollectorReply)> done) {
      std::size_t attempt;
      std::function<CollectorReply(std::size_t)> reply;
      {
        std::lock_guard lock(m);
        requests.push_back(r);
        // Counted after the request is added, so the first attempt is 1.
        attempt = requests.size();
        reply = answer;
      }
      // Called without the lock, so a further send started from within done can take the mutex
      // again.
      done(reply(attempt));
    };
  }
  void setAnswer(std::function<CollectorReply(std::size_t)> f) {
    std::lock_guard lock(m);
    answer = std::move(f);
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return requests.size();
  }
  // Every event payload sent so far, in order.
  std::vector<Value> events() {
    std::lock_guard lock(m);
    std::vector<Value> out;
    // Bodies are gathered whatever the reply was, so an event that is sent again after a failure
    // appears once for each request.
    for (const auto& r : requests) {
      auto body = Value::fromJSON(r.body);
      if (!body) continue;
      for (const auto& e : *body->get("data")->asArray()) out.push_back(e);
    }
    return out;
  }
};

// Retries wait until the test fires them.
struct ManualScheduler {
  std::mutex m;
  // Keeps every delay ever asked for, while pending holds just the retries not yet fired;
  // scheduled() therefore never goes down.
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::function<void()>> pending;

  std::function<void(std::chrono::milliseconds, std::function<void()>)> hook() {
    return [this](std::chrono::milliseconds d, std::function<void()> f) {
      std::lock_guard lock(m);
      delays.push_back(d);
      pending.push_back(std::move(f));
    };
  }
  std::size_t scheduled() {
    std::lock_guard lock(m);
    return delays.size();
  }
  void fireAll() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(m);
      // The retries are taken out under the lock and run without it, because one that fails again
      // comes back through hook(). Such a new retry waits for the next fireAll.
      run.swap(pending);
    }
    for (auto& f : run) f();
  }
};

// Holds what a tracker needs around it. Trackers are locals of the test bodies, so they end before
// the collector, scheduler and clock that their callbacks point at.
class AnalyticsTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { dbPath_ = (dir_ / "events.sqlite").string(); }

  // A fresh configuration on each call, sharing the fixture's database path and fakes. Tests
  // change fields on it before passing it to make().
  EmitterConfiguration emitter() {
    EmitterConfiguration e;
    e.databasePath = dbPath_;
    e.transport = collector_.transport();
    e.retryScheduler = scheduler_.hook();
    e.clock = [this] { return clock_.load(); };
    return e;
  }

  // Leaves out the contexts the tracker would add itself and turns base64 off, so a payload's
  // contexts are those the test attached, readable as plain JSON.
  static TrackerConfiguration plainTracker() {
    TrackerConfiguration t;
    t.appId = "com.example.app";
    t.applicationContext = false;
    t.platformContext = false;
    t.sessionContext = false;
    t.base64Encoding = false;
    return t;
  }

  std::shared_ptr<AnalyticsTracker> make(TrackerConfiguration t, EmitterConfiguration e,
                                         std::optional<SubjectConfiguration> subject = {}) {
    // The namespace "ns" comes back in the payloads as "tna", and the host as part of
    // collectorURL(). A subject joins the list only when the test gives one.
    std::vector<AnalyticsTracker::Configuration> configs{t, e};
    if (subject) configs.push_back(*subject);
    return AnalyticsTracker::create("ns", NetworkConfiguration{"collector.example"}, configs);
  }

  // The decoded context entries of one event payload.
  static std::vector<Value> contexts(const Value& payload) {
    // Plain contexts are under "co", encoded ones under "cx". A payload with neither yields an
    // empty list, not a failure.
    std::optional<std::string> text = payload.getString("co");
    if (!text) {
      if (auto cx = payload.getString("cx")) text = base64URLDecode(*cx);
    }
    if (!text) return {};
    auto envelope = Value::fromJSON(*text);
    EXPECT_THAT(envelope, IsOk());
    EXPECT_EQ(envelope->getString("schema"),
              "iglu:com.snowplowanalytics.snowplow/contexts/jsonschema/1-0-1");
    return *envelope->get("data")->asArray();
  }

  static std::optional<Value> contextData(const Value& payload, std::string_view schemaPrefix) {
    // Matching by prefix lets callers stop before the schema version, so a test need not name it.
    // The first match wins.
    for (const auto& c : contexts(payload))
      if (c.getString("schema")->starts_with(schemaPrefix)) return *c.get("data");
    return std::nullopt;
  }

  // Must stay ahead of dir_, which is initialised from it; members are set up in order of
  // declaration.
  OrvantaTesting::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::string dbPath_;
  FakeCollector collector_;
  ManualScheduler scheduler_;
  // Milliseconds, in step with the "dtm" values and session timeouts below. Atomic because a
  // tracker may read it on another thread while the test moves it.
  std::atomic<std::int64_t> clock_{1'700'000'000'000};
};

TEST(SelfDescribingJson, AcceptsOnlyIgluSchemasWithMapData) {
  struct Case {
    const char* schema;
    Value data;
    bool ok;
  };
  // An empty map is valid data, but an array or a string is not. The schemas refused lack the
  // "iglu:" prefix, a third version number, a numeric one or a name, or carry an extra path part.
  const Case cases[] = {
      {"iglu:com.orvanta/node/jsonschema/1-0-3", Map{{"a", 1}}, true},
      {"iglu:com.orvanta/node/jsonschema/1-0-3", Map{}, true},
      {"iglu:com.orvanta/node/jsonschema/1-0-3", Array{}, false},
      {"iglu:com.orvanta/node/jsonschema/1-0-3", "text", false},
      {"com.orvanta/node/jsonschema/1-0-3", Map{}, false},
      {"iglu:com.orvanta/node/jsonschema/1-0", Map{}, false},
      {"iglu:com.orvanta/node/jsonschema/1-0-x", Map{}, false},
      {"iglu:com.orvanta//jsonschema/1-0-0", Map{}, false},
      {"iglu:com.orvanta/node/jsonschema/1-0-0/extra", Map{}, false},
  };
  for (const auto& c : cases) {
    auto sdj = SelfDescribingJson::make(c.schema, c.data);
    EXPECT_EQ(sdj.has_value(), c.ok) << c.schema;
    if (sdj) {
      // An accepted schema and its data must come back unchanged.
      EXPECT_EQ(sdj->toValue(), Value(Map{{"schema", c.schema}, {"data", c.data}}));
    }
  }
}

TEST_F(AnalyticsTrackerTest, EncodesStructuredEventsInTheTrackerProtocol) {
  auto tracker = make(plainTracker(), emitter(), SubjectConfiguration{"user-1", "Agent/1.0"});
  ASSERT_TRUE(tracker->subject());
  EXPECT_EQ(tracker->collectorURL(),
            "https://collector.example/com.snowplowanalytics.snowplow/tp2");

  auto ctx = SelfDescribingJson::make("iglu:com.orvanta/node/jsonschema/1-0-3", Map{{"id", "n1"}});
  std::string full = tracker->track({"Publish", "Start", "lbl", "prop", 3.0, {*ctx}});
  // Moves the clock between the two events, so their "dtm" values must differ by 5 whenever they
  // are sent.
  clock_ += 5;
  // Clearing the user must affect later events only: the first still carries "uid", the second has
  // none.
  tracker->subject()->setUserId(std::nullopt);
  std::string bare = tracker->track({"Login", "Complete", {}, {}, {}, {}});
  ASSERT_TRUE(eventually([&] { return collector_.events().size() == 2; }));

  {
    // The block ends the lock before events() below, which takes the same mutex and would
    // deadlock.
    std::lock_guard lock(collector_.m);
    const auto& r = collector_.requests.front();
    EXPECT_EQ(r.url, tracker->collectorURL());
    EXPECT_EQ(r.userAgent, "Agent/1.0");
    auto body = Value::fromJSON(r.body);
    ASSERT_THAT(body, IsOk());
    EXPECT_EQ(body->getString("schema"),
              "iglu:com.snowplowanalytics.snowplow/payload_data/jsonschema/1-0-4");
  }
  auto events = collector_.events();
  const Value& e = events[0];
  // Field values travel as strings, numbers too: the event's value 3.0 becomes "3", without a
  // decimal point.
  const std::pair<const char*, const char*> fields[] = {
      {"e", "se"},
      {"se_ca", "Publish"},
      {"se_ac", "Start"},
      {"se_la", "lbl"},
      {"se_pr", "prop"},
      {"se_va", "3"},
      {"aid", "com.example.app"},
      {"tna", "ns"},
      {"uid", "user-1"},
      {"ua", "Agent/1.0"},
      {"p", "pc"},
      {"dtm", "1700000000000"},
  };
  for (auto [key, expected] : fields) EXPECT_EQ(e.getString(key), expected) << key;
  // track() returns the id under which the event travels, which lets tests match sent events to
  // tracked ones.
  EXPECT_EQ(e.getString("eid"), full);
  EXPECT_TRUE(e.getString("stm").has_value());
  EXPECT_TRUE(e.getString("tv").has_value());
  auto list = contexts(e);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], ctx->toValue());

  const Value& b = events[1];
  EXPECT_EQ(b.getString("eid"), bare);
  EXPECT_EQ(b.getString("dtm"), "1700000000005");
  // Optional fields without a value are left out entirely, rather than sent as null or as empty
  // text.
  for (const char* absent : {"se_la", "se_pr", "se_va", "uid", "co", "cx"})
    EXPECT_FALSE(b.get(absent)) << absent;
}

TEST_F(AnalyticsTrackerTest, ContextsTravelAsJSONOrBase64URL) {
  for (bool base64 : {false, true}) {
    SCOPED_TRACE(base64);
    auto t = plainTracker();
    t.base64Encoding = base64;
    auto e = emitter();
    // Each pass has its own store, so nothing is carried over from the pass before.
    e.databasePath = dbPath_ + (base64 ? ".b64" : ".json");
    auto tracker = make(t, e);
    // Characters whose base64 form holds '+' and '/' in the standard alphabet.
    auto ctx =
        SelfDescribingJson::make("iglu:com.orvanta/user/jsonschema/1-0-0", Map{{"v", "a?>>>~~~"}});
    // Both passes share the fixture's collector, so the second one starts with an event already
    // recorded and must count from there.
    std::size_t before = collector_.events().size();
    tracker->track({"Upload", "Complete", {}, {}, 0.0, {*ctx}});
    ASSERT_TRUE(eventually([&] { return collector_.events().size() == before + 1; }));
    Value payload = collector_.events().back();
    EXPECT_EQ(payload.get("cx") != nullptr, base64);
    EXPECT_EQ(payload.get("co") != nullptr, !base64);
    if (auto cx = payload.getString("cx")) {
      // The URL form uses neither '+' nor '/' and drops the padding.
      EXPECT_EQ(cx->find_first_of("+/="), std::string::npos);
    }
    auto list = contexts(payload);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], ctx->toValue());
  }
}

TEST_F(AnalyticsTrackerTest, SessionContextContinuesAcrossRestartsAndRollsOverAfterTimeout) {
  auto t = plainTracker();
  t.sessionContext = true;
  // The gaps between the four events are 500, 500 and 1001 ms, so only the last exceeds the
  // timeout and starts a new session.
  t.sessionTimeout = 1000ms;
  {
    auto tracker = make(t, emitter());
    tracker->track({"A", "a", {}, {}, {}, {}});
    clock_ += 500;
    tracker->track({"A", "b", {}, {}, {}, {}});
    ASSERT_TRUE(eventually([&] { return collector_.events().size() == 2; }));
  }
  {
    // Opens the store of the ended tracker, from which the session must be picked up.
    auto tracker = make(t, emitter());
    clock_ += 500;
    tracker->track({"A", "c", {}, {}, {}, {}});
    clock_ += 1001;
    tracker->track({"A", "d", {}, {}, {}, {}});
    ASSERT_TRUE(eventually([&] { return collector_.events().size() == 4; }));
  }
  std::vector<Value> sessions;
  for (const auto& e : collector_.events()) {
    auto s = contextData(e, "iglu:com.snowplowanalytics.snowplow/client_session/");
    ASSERT_TRUE(s);
    sessions.push_back(*s);
  }
  const auto first = sessions[0].getString("sessionId");
  // The third event comes from the second tracker, yet keeps the session and user ids and counts
  // on: event indexes 1, 2, 3 in session 1.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sessions[i].getString("sessionId"), first);
    EXPECT_EQ(sessions[i].getInteger("eventIndex"), i + 1);
    EXPECT_EQ(sessions[i].getInteger("sessionIndex"), 1);
    EXPECT_EQ(sessions[i].getString("userId"), sessions[0].getString("userId"));
  }
  // A first session has the member with a null value; it is not left out.
  EXPECT_TRUE(sessions[0].get("previousSessionId")->isNull());
  EXPECT_EQ(sessions[0].getString("firstEventId"), collector_.events()[0].getString("eid"));
  EXPECT_EQ(sessions[0].getString("storageMechanism"), "SQLITE");

  // After the timeout the session id changes, the session index goes to 2 and the event index
  // starts again at 1. The user id outlives the session.
  EXPECT_NE(sessions[3].getString("sessionId"), first);
  EXPECT_EQ(sessions[3].getString("previousSessionId"), first);
  EXPECT_EQ(sessions[3].getInteger("sessionIndex"), 2);
  EXPECT_EQ(sessions[3].getInteger("eventIndex"), 1);
  EXPECT_EQ(sessions[3].getString("userId"), sessions[0].getString("userId"));
}

TEST_F(AnalyticsTrackerTest, PlatformContextDescribesTheMachine) {
  auto t = plainTracker();
  t.platformContext = true;
  auto tracker = make(t, emitter());
  tracker->track({"A", "a", {}, {}, {}, {}});
  ASSERT_TRUE(eventually([&] { return collector_.events().size() == 1; }));
  auto p =
      contextData(collector_.events()[0], "iglu:com.snowplowanalytics.snowplow/desktop_context/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->getString("osType"), "Linux");
  // The version differs from machine to machine, so its presence is enough.
  EXPECT_TRUE(p->getString("osVersion").has_value());
}

TEST_F(AnalyticsTrackerTest, FailedSendsRetryWithDoublingBackOffAndDeliverEachEventOnce) {
  // Attempts 1 to 4 fail as if no connection could be made, with status 0 and an error; the fifth
  // succeeds.
  collector_.answer = [](std::size_t attempt) {
    if (attempt <= 4)
      return CollectorReply{0, makeError(Error::kURLErrorDomain, URLError::kCannotConnectToHost)};
    return CollectorReply{200, nullptr};
  };
  auto e = emitter();
  // Doubling from 100 gives 100, 200, 400 and 800 ms; the maximum cuts the last two to 350.
  e.retryDelayMin = 100ms;
  e.retryDelayMax = 350ms;
  auto tracker = make(plainTracker(), e);
  std::set<std::string> ids;
  ids.insert(tracker->track({"A", "1", {}, {}, {}, {}}));
  for (std::size_t n = 1; n <= 4; ++n) {
    // Once retry n is scheduled, send n has failed and nothing goes out until fireAll, so the
    // checks in this round cannot race with a send.
    ASSERT_TRUE(eventually([&] { return scheduler_.scheduled() == n; }));
    // Tracked during the back-off: stored, not sent until the retry.
    ids.insert(tracker->track({"A", std::to_string(n + 1), {}, {}, {}, {}}));
    // One event from before the loop plus one for each round so far; failed sends remove none.
    EXPECT_EQ(tracker->storedEventCount(), n + 1);
    // Tracking during the wait must not start a send of its own.
    EXPECT_EQ(collector_.count(), n);
    scheduler_.fireAll();
  }
  ASSERT_TRUE(eventually([&] { return tracker->storedEventCount() == 0; }));
  EXPECT_EQ(scheduler_.delays,
            (std::vector<std::chrono::milliseconds>{100ms, 200ms, 350ms, 350ms}));
  // Only the last, successful request delivered anything.
  std::multiset<std::string> delivered;
  {
    std::lock_guard lock(collector_.m);
    auto body = Value::fromJSON(collector_.requests.back().body);
    for (const auto& ev : *body->get("data")->asArray()) delivered.insert(*ev.getString("eid"));
  }
  // Equal sets show that no event was lost, and the equal sizes below that none was delivered
  // twice.
  EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()), ids);
  EXPECT_EQ(delivered.size(), ids.size());
}

TEST_F(AnalyticsTrackerTest, RefusedBatchesAreDroppedAndServerErrorsRetried) {
  struct Case {
    int status;
    bool retried;
  };
  // Refusals such as 400 and 422 would fail again with the same batch, while 500 and 429 may pass
  // later.
  for (auto c : {Case{400, false}, Case{422, false}, Case{500, true}, Case{429, true}}) {
    SCOPED_TRACE(c.status);
    // Local fakes let the counts start at zero for each status. They are declared before the
    // tracker so that they outlive it.
    FakeCollector collector;
    collector.answer = [&](std::size_t) { return CollectorReply{c.status, nullptr}; };
    ManualScheduler scheduler;
    auto e = emitter();
    e.databasePath = dbPath_ + std::to_string(c.status);
    e.transport = collector.transport();
    e.retryScheduler = scheduler.hook();
    ScopedLogCapture logs;
    auto tracker = make(plainTracker(), e);
    tracker->track({"A", "a", {}, {}, {}, {}});
    ASSERT_TRUE(eventually([&] { return collector.count() == 1; }));
    if (c.retried) {
      ASSERT_TRUE(eventually([&] { return scheduler.scheduled() == 1; }));
      // An event stays in the store while its retry is pending, so a restart would not lose it.
      EXPECT_EQ(tracker->storedEventCount(), 1u);
    } else {
      // A refused batch leaves the store without being delivered; the log entry checked below is
      // what tells of it.
      ASSERT_TRUE(eventually([&] { return tracker->storedEventCount() == 0; }));
      EXPECT_EQ(scheduler.scheduled(), 0u);
      EXPECT_TRUE(logs.contains("refused"));
    }
  }
}

TEST_F(AnalyticsTrackerTest, StoreKeepsOnlyTheNewestEventsUpToItsCapacity) {
  collector_.answer = [](std::size_t) { return CollectorReply{503, nullptr}; };
  auto e = emitter();
  // Of the events 0 to 5, the store drops 0, 1 and 2 to make room and keeps 3, 4 and 5.
  e.bufferCapacity = 3;
  auto tracker = make(plainTracker(), e);
  for (int i = 0; i < 6; ++i) tracker->track({"A", std::to_string(i), {}, {}, {}, {}});
  EXPECT_EQ(tracker->storedEventCount(), 3u);
  // Waits until the 503 has been dealt with, so that changing the answer cannot turn the first
  // send into a success.
  ASSERT_TRUE(eventually([&] { return scheduler_.scheduled() == 1; }));
  collector_.setAnswer([](std::size_t) { return CollectorReply{200, nullptr}; });
  std::size_t before = collector_.count();
  scheduler_.fireAll();
  ASSERT_TRUE(eventually([&] { return tracker->storedEventCount() == 0; }));
  std::lock_guard lock(collector_.m);
  // The events left must arrive together in a single further request.
  ASSERT_EQ(collector_.requests.size(), before + 1);
  auto body = Value::fromJSON(collector_.requests.back().body);
  std::vector<std::string> actions;
  for (const auto& ev : *body->get("data")->asArray()) actions.push_back(*ev.getString("se_ac"));
  EXPECT_EQ(actions, (std::vector<std::string>{"3", "4", "5"}));
}

TEST_F(AnalyticsTrackerTest, BatchesRespectCountAndSizeLimits) {
  auto e = emitter();
  e.batchSize = 2;
  // The size limit ends a batch before the count of 2 is reached, and an event above the limit is
  // still sent rather than stuck.
  e.maxBatchBytes = 1;  // every event alone, however small
  collector_.answer = [](std::size_t) { return CollectorReply{503, nullptr}; };
  auto tracker = make(plainTracker(), e);
  for (int i = 0; i < 3; ++i) tracker->track({"A", std::to_string(i), {}, {}, {}, {}});
  EXPECT_EQ(tracker->storedEventCount(), 3u);
  ASSERT_TRUE(eventually([&] { return scheduler_.scheduled() == 1; }));
  collector_.setAnswer([](std::size_t) { return CollectorReply{200, nullptr}; });
  scheduler_.fireAll();
  ASSERT_TRUE(eventually([&] { return tracker->storedEventCount() == 0; }));
  std::lock_guard lock(collector_.m);
  // Request 0 is the one answered with 503; the check covers those made after the retry.
  for (std::size_t i = 1; i < collector_.requests.size(); ++i) {
    auto body = Value::fromJSON(collector_.requests[i].body);
    EXPECT_EQ(body->get("data")->asArray()->size(), 1u);
  }
}

TEST_F(AnalyticsTrackerTest, StoreLivesUnderTheDataHomeOwnerOnly) {
  // Moves the data home into the temporary directory, so the default store path does not touch the
  // user's own files.
  OrvantaTesting::ScopedEnv dataHome("XDG_DATA_HOME", dir_.string());
  auto e = emitter();
  // An empty path makes the tracker choose the location from its namespace.
  e.databasePath.clear();
  collector_.answer = [](std::size_t) { return CollectorReply{503, nullptr}; };
  {
    // The slashes would lead into other directories; the expected file name has '_' in their place
    // and keeps the dots.
    auto tracker = AnalyticsTracker::create("Name/../Space", NetworkConfiguration{"c.example"},
                                            {plainTracker(), e});
    tracker->track({"A", "a", {}, {}, {}, {}});
    EXPECT_EQ(tracker->storedEventCount(), 1u);
  }
  fs::path expected = dir_ / "orvanta" / "analytics-Name_.._Space.sqlite";
  ASSERT_TRUE(fs::exists(expected));
  struct stat st {};
  ASSERT_EQ(stat(expected.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The file is readable and writable
  // by its owner alone, and the directory below is closed to others as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "orvanta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AnalyticsTrackerTest, UnreadableStoreFallsBackToMemory) {
  {
    // Plain filler with no SQLite header, so the file exists but cannot be used as a database.
    std::ofstream junk(dbPath_, std::ios::binary);
    junk << std::string(4096, 'x');
  }
  // Must start before the tracker is created, since the message is logged during creation.
  ScopedLogCapture logs;
  auto tracker = make(plainTracker(), emitter());
  EXPECT_TRUE(logs.contains("kept in memory"));
  // Losing the store on disk must not stop delivery.
  tracker->track({"A", "a", {}, {}, {}, {}});
  ASSERT_TRUE(eventually([&] { return collector_.events().size() == 1; }));
}

// A store that cannot be written says why, as SQLite and the system saw it
// when the write failed, not as it reads after the rollback.
TEST_F(AnalyticsTrackerTest, AStoreThatCannotBeWrittenSaysWhy) {
  auto e = emitter();
  e.storeDelay = 10s;  // nothing but the flush stores them
  auto tracker = make(plainTracker(), e);
  ScopedLogCapture logs;
  for (int i = 0; i < 3; ++i) tracker->track({"A", std::to_string(i), {}, {}, {}, {}});
  {
    // Covers the flush alone, so the store has already been created normally and it is the write
    // of the waiting events that fails.
    OrvantaTesting::ScopedFullDisk full;
    tracker->flush(10s);
  }
  // The count shows that the three events were stored in one attempt. The text joins SQLite's
  // message with the system's, and a failing test prints the last record logged.
  EXPECT_TRUE(logs.contains("Could not store 3 analytics events: disk I/O error (File too large)"))
      << (logs.records().empty() ? "(nothing logged)" : logs.records().back().message);
}

TEST_F(AnalyticsTrackerTest, EventsWithoutCategoryOrActionAreDropped) {
  auto tracker = make(plainTracker(), emitter());
  // An empty id tells the caller that the event was dropped; nothing is stored or sent for it.
  EXPECT_EQ(tracker->track({"", "a", {}, {}, {}, {}}), "");
  EXPECT_EQ(tracker->track({"A", "", {}, {}, {}, {}}), "");
  EXPECT_EQ(tracker->storedEventCount(), 0u);
  EXPECT_EQ(collector_.count(), 0u);
}

// What an earlier run stored goes out as it stands, with its send time;
// rows that are not JSON objects are dropped, the others still sent.
TEST_F(AnalyticsTrackerTest, StoredPayloadsAreSentWithTheirSendTimeAndUnreadableOnesDropped) {
  { auto tracker = make(plainTracker(), emitter()); }  // creates the store
  // The first three rows are not JSON objects and must be dropped. The others cover escapes, empty
  // objects with and without blanks, an old "stm" that must be replaced, and an "stm" inside a
  // string that must be left alone.
  const char* rows[] = {
      "not json",
      "[1,2]",
      "{\"e\":",
      R"({"e":"se","se_ca":"A \"q\" \u00e9"})",
      "{}",
      " { } ",
      R"({"e":"pv","stm":"1"})",
      R"({"e":"se","co":"{\"stm\":2}"})",
  };
  {
    sqlite3* db = nullptr;
    // Writes to the store behind the tracker's back. Without the create flag a missing store fails
    // here instead of being made anew.
    ASSERT_EQ(sqlite3_open_v2(dbPath_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    for (const char* row : rows) {
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(
          sqlite3_prepare_v2(db, "INSERT INTO events (payload) VALUES (?1)", -1, &stmt, nullptr),
          SQLITE_OK);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
      sqlite3_bind_text(stmt, 1, row, -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
      sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
  }
  auto tracker = make(plainTracker(), emitter());
  // Eight rows less the three dropped leave five, expected in the order they were inserted.
  ASSERT_TRUE(eventually([&] { return collector_.events().size() == 5; }));
  // The clock stands still in this test, so the send time is its current value, written as a
  // string.
  const std::string sent = std::to_string(clock_.load());
  const std::vector<Value> expected = {
      Map{{"e", "se"}, {"se_ca", "A \"q\" \xC3\xA9"}, {"stm", sent}},
      Map{{"stm", sent}},
      Map{{"stm", sent}},
      Map{{"e", "pv"}, {"stm", sent}},
      Map{{"e", "se"}, {"co", "{\"stm\":2}"}, {"stm", sent}},
  };
  EXPECT_EQ(collector_.events(), expected);
  // The dropped rows must leave the store too, or they would be met again on each run.
  EXPECT_TRUE(eventually([&] { return tracker->storedEventCount() == 0; }));
}

// Events tracked together wait in memory and are stored in one go: not
// yet on disk right after tracking, all of them once the tracker ends.
TEST_F(AnalyticsTrackerTest, EventsTrackedTogetherAreStoredTogetherAndKeptAtTheEnd) {
  collector_.answer = [](std::size_t) { return CollectorReply{503, nullptr}; };
  // Counts through a connection of its own, so it sees what has been committed and not what the
  // tracker holds in memory. The result -1 means the store could not be read, as distinct from 0
  // for an empty table.
  auto rowsOnDisk = [&] {
    sqlite3* db = nullptr;
    long rows = -1;
    if (sqlite3_open_v2(dbPath_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM events", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW)
        rows = sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
    }
    // A failed open can still leave a handle to close, so this runs on either path; closing a null
    // handle does nothing.
    sqlite3_close_v2(db);
    return rows;
  };
  auto e = emitter();
  e.storeDelay = 10s;  // nothing but the tracker's end stores them
  {
    auto tracker = make(plainTracker(), e);
    for (int i = 0; i < 5; ++i) tracker->track({"A", std::to_string(i), {}, {}, {}, {}});
    EXPECT_EQ(rowsOnDisk(), 0);
  }
  // The tracker's end writes the waiting events but sends none, as the untouched collector shows.
  EXPECT_EQ(rowsOnDisk(), 5);
  EXPECT_EQ(collector_.count(), 0u);
  // The next tracker sends them; a flush stores what waits first.
  collector_.setAnswer([](std::size_t) { return CollectorReply{200, nullptr}; });
  auto tracker = make(plainTracker(), e);
  tracker->track({"A", "5", {}, {}, {}, {}});
  // Five events come from the earlier tracker and one has just been tracked; the flush must store
  // and send them all before it returns true.
  EXPECT_TRUE(tracker->flush(10s));
  EXPECT_EQ(rowsOnDisk(), 0);
  // Declared after the tracker, so the lock is released before the tracker ends.
  std::lock_guard lock(collector_.m);
  std::size_t delivered = 0;
  for (const auto& request : collector_.requests)
    delivered += Value::fromJSON(request.body)->get("data")->asArray()->size();
  EXPECT_EQ(delivered, 6u);
}

TEST_F(AnalyticsTrackerTest, StoredEventsSurviveARestartAndAreDeliveredOnce) {
  collector_.answer = [](std::size_t) { return CollectorReply{503, nullptr}; };
  std::set<std::string> tracked;
  {
    auto tracker = make(plainTracker(), emitter());
    for (int i = 0; i < 3; ++i) tracked.insert(tracker->track({"A", "a", {}, {}, {}, {}}));
    // Makes sure a retry is pending when the first tracker ends; fireAll later runs it with that
    // tracker gone.
    ASSERT_TRUE(eventually([&] { return scheduler_.scheduled() == 1; }));
    EXPECT_EQ(tracker->storedEventCount(), 3u);
  }
  // Requests before this index were answered with 503, so what they carried does not count as
  // delivered.
  std::size_t failedRequests = collector_.count();
  collector_.setAnswer([](std::size_t) { return CollectorReply{200, nullptr}; });
  auto tracker = make(plainTracker(), emitter());
  ASSERT_TRUE(eventually([&] { return tracker->storedEventCount() == 0; }));
  tracked.insert(tracker->track({"A", "b", {}, {}, {}, {}}));
  ASSERT_TRUE(eventually([&] { return tracker->storedEventCount() == 0; }));
  // The abandoned retry of the first tracker sends nothing.
  scheduler_.fireAll();
  std::multiset<std::string> delivered;
  {
    std::lock_guard lock(collector_.m);
    for (std::size_t i = failedRequests; i < collector_.requests.size(); ++i) {
      auto body = Value::fromJSON(collector_.requests[i].body);
      for (const auto& ev : *body->get("data")->asArray()) delivered.insert(*ev.getString("eid"));
    }
  }
  // Three events from before the restart and one after it. The multiset would show a repeat that a
  // set hides.
  EXPECT_EQ(delivered.size(), 4u);
  EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()), tracked);
}

// Sends wait for the test to answer them.
struct HeldCollector {
  std::mutex m;
  std::condition_variable cv;
  // The replies still owed, oldest first. sends counts the answered ones as well.
  std::vector<std::function<void(CollectorReply)>> unanswered;
  std::size_t sends = 0;

  CollectorTransport transport() {
    return [this](const CollectorRequest&, std::function<void(CollectorReply)> done) {
      std::lock_guard lock(m);
      // Returns without calling done, which leaves the send in flight until answerNext.
      unanswered.push_back(std::move(done));
      ++sends;
      cv.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return sends;
  }
  // Answers the next send once it has been made.
  bool answerNext(CollectorReply reply) {
    std::function<void(CollectorReply)> done;
    {
      std::unique_lock lock(m);
      // The limit turns a send that never comes into a failed test instead of a hang.
      if (!cv.wait_for(lock, 10s, [&] { return !unanswered.empty(); })) return false;
      done = std::move(unanswered.front());
      unanswered.erase(unanswered.begin());
    }
    // Called without the lock, because an accepted batch starts the next send, which comes back
    // through transport() and takes the mutex.
    done(std::move(reply));
    return true;
  }
};

TEST_F(AnalyticsTrackerTest, FlushWaitsForTheAnswersOfTheSendsInFlight) {
  HeldCollector held;
  auto e = emitter();
  e.transport = held.transport();
  // One event to a batch, so two events need two sends, the second starting once the first is
  // accepted.
  e.batchSize = 1;
  auto tracker = make(plainTracker(), e);
  tracker->track({"A", "1", {}, {}, {}, {}});
  tracker->track({"A", "2", {}, {}, {}, {}});

  // Each accepted batch starts the next one, and flush waits for both.
  auto flushed = std::async(std::launch::async, [&] { return tracker->flush(10s); });
  // The flush runs on another thread because it blocks until this thread has given the answers.
  ASSERT_TRUE(held.answerNext(CollectorReply{200, nullptr}));
  ASSERT_TRUE(held.answerNext(CollectorReply{200, nullptr}));
  EXPECT_TRUE(flushed.get());
  EXPECT_EQ(tracker->storedEventCount(), 0u);
  EXPECT_EQ(held.count(), 2u);

  // A failed send leaves its retry for later; an unanswered one runs out the wait.
  tracker->track({"A", "3", {}, {}, {}, {}});
  flushed = std::async(std::launch::async, [&] { return tracker->flush(10s); });
  ASSERT_TRUE(held.answerNext(CollectorReply{503, nullptr}));
  // True means that no send is left unanswered, not that the store is empty: the failed event
  // waits there for its retry.
  EXPECT_TRUE(flushed.get());
  EXPECT_EQ(scheduler_.scheduled(), 1u);
  scheduler_.fireAll();
  // The fired retry is now an unanswered send, so the short wait runs out and the event stays
  // stored.
  EXPECT_FALSE(tracker->flush(20ms));
  EXPECT_EQ(tracker->storedEventCount(), 1u);
  // The late answer still counts: it completes the delivery, after which the flush succeeds and
  // the store is empty.
  ASSERT_TRUE(held.answerNext(CollectorReply{200, nullptr}));
  EXPECT_TRUE(tracker->flush(10s));
  EXPECT_EQ(tracker->storedEventCount(), 0u);
}

}  // namespace
