/*
 * Checks when the manager starts, lists, cancels and announces operations, with fakes for the
 * connection and the battery. Added operations are judged by passes on the manager's barrier
 * queue; connection changes, reprocess notices, finished operations and some power notices cause
 * further passes. Start and finish notices go through the main queue, which the tests drain by
 * hand. A test therefore changes a fake, calls settle() so that pending passes end, and only then
 * looks at lists, call counts or notices. The table test calls isRunnable() directly, without a
 * manager.
 */
#include "orvanta/foundation/networking/NetworkManager.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/foundation/networking/tests/NetworkingTestSupport.h"
#include "orvanta/platform/concurrency/OperationQueue.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/TestSupport.h"

using namespace OrvantaNetworking;
using namespace OrvantaNetworkingTesting;
using OrvantaPlatform::BatteryState;
using OrvantaPlatform::BatteryStatus;
using OrvantaPlatform::DispatchQueue;
using OrvantaPlatform::FakePowerMonitor;
using OrvantaPlatform::FakeReachability;
using OrvantaPlatform::Map;
using OrvantaPlatform::NetworkConnection;
using OrvantaPlatform::Notification;
using OrvantaPlatform::NotificationCenter;
using OrvantaPlatform::Value;
using namespace std::chrono_literals;

namespace {

// A limit for waits that should end quickly; reaching it means that an operation was never started
// or never finished.
constexpr auto kWait = 10s;

// The fixture starts on Wi-Fi, so an operation with these conditions stays in the waiting list
// until it is cancelled or its conditions are replaced.
RunnableConditions blockedOnWifi() {
  auto c = RunnableConditions::alwaysRun();
  c.allowedNetworkTypes = {NetworkType::cellular};
  return c;
}

// Lets a test hold an operation back with low-power mode and later lift the obstacle without
// causing a pass, since changing the fake posts no notice.
RunnableConditions notOnLowPower() {
  auto c = RunnableConditions::alwaysRun();
  c.allowedOnLowPowerMode = false;
  return c;
}

struct Posted {
  std::string name;
  // Compared by address only and never dereferenced, so it does not need to keep the operation
  // alive. It stays null when the notice carries no operation.
  const NetworkOperation* operation = nullptr;
  // Taken inside the observer, because the queue can no longer be told once the notice has been
  // recorded.
  bool onMainQueue = false;
};

class NetworkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs blocks that earlier tests left on the main queue before the observers exist, so their
    // notices are not recorded here.
    DispatchQueue::drainMain();
    for (const char* name : {NotificationName::networkOperationWillStart,
                             NotificationName::networkOperationDidFinish}) {
      // Listens only to notices whose object is this test's manager. The callback captures the
      // fixture, so the tokens are kept for removal in TearDown().
      tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
          name, manager.get(), nullptr, [this](const Notification& n) {
            auto entry = n.userObjects.find(NetworkManagerNotificationOperationKey);
            const NetworkOperation* op = nullptr;
            if (entry != n.userObjects.end())
              op = std::any_cast<std::shared_ptr<NetworkOperation>>(entry->second).get();
            posted.add({n.name, op, DispatchQueue::main()->isCurrent()});
          }));
    }
  }
  void TearDown() override {
    // The observers go first, so the notices that the drain still delivers no longer reach the
    // fixture.
    for (const auto& token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    DispatchQueue::drainMain();
  }

  // By default the operation finishes as soon as it runs. With finishWhenRun false it keeps
  // executing until complete() or a cancel, which lets a test look at a running operation.
  std::shared_ptr<TestOperation> operation(RunnableConditions conditions,
                                           OrvantaNetworking::AnyHashable info = {},
                                           bool finishWhenRun = true) {
    return std::make_shared<TestOperation>(std::move(info), std::move(conditions), finishWhenRun);
  }

  // Runs every block that the barrier queue holds now, and those that they
  // schedule in turn.
  void settle() {
    // The query waits its turn on the barrier queue, so it returns after the blocks ahead of it;
    // its result is not needed. What those blocks add lands behind the first query and is covered
    // by the second, and one more generation by the third. A longer chain would need more rounds.
    for (int i = 0; i < 3; ++i) manager->operations(std::string());
  }

  // Drains the main queue until n notices have arrived.
  std::vector<Posted> notices(std::size_t n) {
    // A timeout is not reported here: the caller gets what has arrived, possibly fewer than n, and
    // has to check the size. More than n can come back too.
    DispatchQueue::runMainUntil([&] { return posted.values().size() >= n; }, 10000ms);
    return posted.values();
  }

  // Sees only notices that have already been handed to the main queue, so a negative answer means
  // something only after settle().
  bool announcedStart(const NetworkOperation& op) {
    DispatchQueue::drainMain();
    for (const auto& p : posted.values())
      if (p.operation == &op && p.name == NotificationName::networkOperationWillStart) return true;
    return false;
  }

  void postPower(const char* name = NotificationName::powerLevelDidChange) {
    NotificationCenter::defaultCenter().post(name);
  }

  // Declaration order matters: the manager's initializer uses both fakes, so they have to be
  // declared before it.
  std::shared_ptr<FakeReachability> reachability = FakeReachability::make(NetworkConnection::wifi);
  std::shared_ptr<FakePowerMonitor> power = std::make_shared<FakePowerMonitor>();
  std::shared_ptr<NetworkManager> manager =
      NetworkManager::make(reachability, std::make_shared<PlatformPowerManager>(power));
  OrvantaTesting::Collector<Posted> posted;

 private:
  std::vector<NotificationCenter::ObserverToken> tokens_;
};

}  // namespace

TEST(RunnableTest, JudgesTheSixStepsInOrder) {
  struct Row {
    const char* name;
    // Edits the conditions of alwaysRun(), so a row names only what differs from them.
    std::function<void(RunnableConditions&)> change;
    BatteryStatus battery;
    bool lowPowerMode;
    NetworkType network;
    bool expected;
  };
  // The threshold is inclusive: with 0.5, a level of 0.5 or 0.6 runs and 0.4 does not. A level of
  // 1.01 is refused even though that row sets no condition, and a threshold of 1.5 is refused with
  // a full battery. An empty list of charging states allows none of them. Being offline is refused
  // even by alwaysRun().
  const Row rows[] = {
      {"level at the threshold",
       [](auto& c) { c.minimumBatteryThreshold = 0.5; },
       {BatteryState::discharging, 0.5},
       false,
       NetworkType::wifi,
       true},
      {"level above the threshold",
       [](auto& c) { c.minimumBatteryThreshold = 0.5; },
       {BatteryState::discharging, 0.6},
       false,
       NetworkType::wifi,
       true},
      {"level below the threshold",
       [](auto& c) { c.minimumBatteryThreshold = 0.5; },
       {BatteryState::discharging, 0.4},
       false,
       NetworkType::wifi,
       false},
      {"full level, full threshold",
       [](auto& c) { c.minimumBatteryThreshold = 1.0; },
       {BatteryState::full, 1.0},
       false,
       NetworkType::wifi,
       true},
      {"level above 1", [](auto&) {}, {BatteryState::full, 1.01}, false, NetworkType::wifi, false},
      {"threshold above 1",
       [](auto& c) { c.minimumBatteryThreshold = 1.5; },
       {BatteryState::full, 1.0},
       false,
       NetworkType::wifi,
       false},
      {"charging required, discharging",
       [](auto& c) { c.allowedChargingStates = {ChargingState::charging}; },
       {BatteryState::discharging, 0.9},
       false,
       NetworkType::wifi,
       false},
      {"charging required, charging",
       [](auto& c) { c.allowedChargingStates = {ChargingState::charging}; },
       {BatteryState::charging, 0.2},
       false,
       NetworkType::wifi,
       true},
      {"no charging state allowed",
       [](auto& c) { c.allowedChargingStates = {}; },
       {BatteryState::full, 1.0},
       false,
       NetworkType::wifi,
       false},
      {"only bad health",
       [](auto& c) { c.allowedNetworkHealth = {NetworkHealth::bad}; },
       {BatteryState::full, 1.0},
       false,
       NetworkType::wifi,
       false},
      {"Wi-Fi only, cellular",
       [](auto& c) { c.allowedNetworkTypes = {NetworkType::wifi}; },
       {BatteryState::full, 1.0},
       false,
       NetworkType::cellular,
       false},
      {"Wi-Fi only, Wi-Fi",
       [](auto& c) { c.allowedNetworkTypes = {NetworkType::wifi}; },
       {BatteryState::full, 1.0},
       false,
       NetworkType::wifi,
       true},
      {"offline with alwaysRun",
       [](auto&) {},
       {BatteryState::full, 1.0},
       false,
       NetworkType::none,
       false},
      {"low-power mode not allowed",
       [](auto& c) { c.allowedOnLowPowerMode = false; },
       {BatteryState::full, 1.0},
       true,
       NetworkType::wifi,
       false},
      {"low-power mode not allowed, off",
       [](auto& c) { c.allowedOnLowPowerMode = false; },
       {BatteryState::full, 1.0},
       false,
       NetworkType::wifi,
       true},
      {"low-power mode allowed",
       [](auto&) {},
       {BatteryState::full, 1.0},
       true,
       NetworkType::wifi,
       true},
  };
  for (const auto& row : rows) {
    // A new monitor for each row, so no battery state carries over.
    auto monitor = std::make_shared<FakePowerMonitor>(row.battery, row.lowPowerMode);
    PlatformPowerManager power(monitor);
    auto conditions = RunnableConditions::alwaysRun();
    row.change(conditions);
    // The health passed in is good in all rows, which is why allowing only bad health refuses.
    EXPECT_EQ(isRunnable(conditions, power, NetworkHealth::good, row.network), row.expected)
        << row.name;
  }
}

TEST_F(NetworkManagerTest, WiredCountsAsWifiAndNoConnectionAsNone) {
  // Five kinds of connection map to three network types, so conditions need no entry of their own
  // for wired or unavailable.
  const std::pair<NetworkConnection, NetworkType> rows[] = {
      {NetworkConnection::wired, NetworkType::wifi},
      {NetworkConnection::wifi, NetworkType::wifi},
      {NetworkConnection::cellular, NetworkType::cellular},
      {NetworkConnection::unavailable, NetworkType::none},
      {NetworkConnection::none, NetworkType::none},
  };
  for (const auto& [connection, type] : rows) {
    reachability->setConnection(connection);
    // Read directly after the change, without settle(): the type follows the current connection
    // and does not wait for a pass.
    EXPECT_EQ(manager->networkType(), type);
  }
}

TEST_F(NetworkManagerTest, ThresholdAboveOneWaitsWithoutStoppingThePass) {
  OrvantaPlatform::ScopedLogCapture logs;
  auto greedy = RunnableConditions::alwaysRun();
  greedy.minimumBatteryThreshold = 1.5;
  auto stuck = operation(greedy);
  auto fine = operation(RunnableConditions::alwaysRun());
  // The order matters: the operation that can never run comes first, so a pass that gave up at it
  // would not reach the second one.
  manager->add({stuck, fine});
  ASSERT_TRUE(fine->waitUntilFinished(kWait));
  // The finish of the other operation asks for one more pass, which must leave this one waiting as
  // well.
  settle();
  EXPECT_EQ(stuck->mainCalls, 0);
  auto listed = manager->operations(TestOperation::kKind);
  // The finished operation has left the list, while the stuck one is neither dropped nor cancelled
  // and can still be found.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].get(), stuck.get());
  EXPECT_TRUE(logs.contains("TestOperation asks for a battery level above 1 and will not run."));
}

TEST_F(NetworkManagerTest, ConnectionToWifiStartsWhatWaitedAndAnnouncesItFromTheMainQueue) {
  OrvantaPlatform::ScopedLogCapture logs;
  // Has to come before add(), because the fixture starts on Wi-Fi and the first pass would run the
  // operation at once.
  reachability->setConnection(NetworkConnection::none);
  auto op = operation(RunnableConditions::alwaysRun());
  manager->add(op);
  settle();
  EXPECT_FALSE(announcedStart(*op));
  EXPECT_EQ(op->state(), AsynchronousOperation::OperationState::ready);

  // The change of connection is the only trigger here; neither a notice nor another add() helps.
  reachability->setConnection(NetworkConnection::wifi);
  ASSERT_TRUE(op->waitUntilFinished(kWait));
  EXPECT_EQ(op->mainCalls, 1);
  // The operation has finished without the main queue, so both of its notices are still waiting
  // there.
  EXPECT_TRUE(posted.values().empty()) << "posted before the main queue ran";
  auto seen = notices(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, NotificationName::networkOperationWillStart);
  EXPECT_EQ(seen[1].name, NotificationName::networkOperationDidFinish);
  for (const auto& p : seen) {
    EXPECT_EQ(p.operation, op.get());
    EXPECT_TRUE(p.onMainQueue);
  }

  std::vector<std::string> lines;
  // Keeps only the manager's own category, so log lines from other code cannot disturb the exact
  // comparison below. The order counts too, and the wait for a connection adds no line.
  for (const auto& record : logs.records())
    if (record.category == "📡 Network Manager") lines.push_back(record.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"Queued TestOperation.", "Running TestOperation.",
                                             "Finished TestOperation."}));
}

TEST_F(NetworkManagerTest, PowerNoticesStartAPassOnlyWhenTheyCanHelp) {
  // Each step turns low-power mode off without a notice, so only a pass that
  // the notice itself causes can start the waiting operation.
  auto waitingOnLowPower = [&](BatteryStatus status) {
    power->setBatteryStatus(status);
    power->setLowPowerModeEnabled(true);
    auto op = operation(notOnLowPower());
    manager->add(op);
    // The pass that add() causes has to end while low-power mode is still on. Otherwise it could
    // see the mode switched off and start the operation without any notice.
    settle();
    power->setLowPowerModeEnabled(false);
    return op;
  };
  auto startsAfter = [&](const std::shared_ptr<TestOperation>& op, BatteryStatus status,
                         const char* notice) {
    power->setBatteryStatus(status);
    postPower(notice);
    // Lets a pass caused by the notice finish, so that a false result means that none came and not
    // that it was late.
    settle();
    bool started = announcedStart(*op);
    if (started) {
      EXPECT_TRUE(op->waitUntilFinished(kWait));
      settle();  // the pass that its finish asked for
    }
    return started;
  };

  auto first = waitingOnLowPower({BatteryState::discharging, 0.5});
  EXPECT_TRUE(
      startsAfter(first, {BatteryState::discharging, 0.5}, NotificationName::powerStateDidChange))
      << "the first notice always causes a pass";

  // The manager now remembers discharging at 0.5. A notice at 0.4 is a fall and the next at 0.4 is
  // no change, so neither starts a pass. At 0.45 the level has risen from 0.4, although it is
  // below 0.5: the remembered level is replaced even by notices that start nothing.
  auto second = waitingOnLowPower({BatteryState::discharging, 0.5});
  EXPECT_FALSE(
      startsAfter(second, {BatteryState::discharging, 0.4}, NotificationName::powerLevelDidChange))
      << "falling level";
  EXPECT_FALSE(
      startsAfter(second, {BatteryState::discharging, 0.4}, NotificationName::powerLevelDidChange))
      << "unchanged level";
  EXPECT_TRUE(
      startsAfter(second, {BatteryState::discharging, 0.45}, NotificationName::powerLevelDidChange))
      << "rising level";

  // The level falls from 0.45 to 0.3, which alone would cause no pass. The switch from discharging
  // to charging is enough by itself.
  auto third = waitingOnLowPower({BatteryState::discharging, 0.45});
  EXPECT_TRUE(
      startsAfter(third, {BatteryState::charging, 0.3}, NotificationName::powerStateDidChange))
      << "changed charging state, falling level";
}

// Power notices posted from several threads at once: the previous state is
// read and replaced as one step (ThreadSanitizer would report the race), and
// what is kept afterwards still rules the next notice.
TEST_F(NetworkManagerTest, PowerNoticesFromSeveralThreadsAtOnce) {
  power->setBatteryStatus({BatteryState::discharging, 0.5});
  std::vector<std::thread> posters;
  // Four threads post 200 notices each, half of the threads about the level and half about the
  // state. All of them report the same battery status, so the remembered value is known whatever
  // the order.
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i)
        postPower(t % 2 ? NotificationName::powerLevelDidChange
                        : NotificationName::powerStateDidChange);
    });
  for (auto& poster : posters) poster.join();
  // Passes caused by the flood have to end before the next operation is added, or one of them
  // could start it later.
  settle();

  power->setLowPowerModeEnabled(true);
  auto op = operation(notOnLowPower());
  manager->add(op);
  settle();
  // Lifts the obstacle silently; the next notice repeats discharging at 0.5 and so must not cause
  // the pass that would use the chance.
  power->setLowPowerModeEnabled(false);
  postPower();
  settle();
  EXPECT_FALSE(announcedStart(*op)) << "unchanged state and level";
  // A rise from the remembered 0.5 to 0.6 causes a pass, which starts the operation.
  power->setBatteryStatus({BatteryState::discharging, 0.6});
  postPower();
  ASSERT_TRUE(op->waitUntilFinished(kWait));
}

TEST_F(NetworkManagerTest, ReprocessReplacesTheConditionsOfOneKind) {
  // Two kinds wait for the same reason, so a notice that names one kind can be seen to leave the
  // other alone.
  auto test = operation(blockedOnWifi());
  auto other = std::make_shared<OtherOperation>(OrvantaNetworking::AnyHashable(), blockedOnWifi());
  manager->add({test, other});
  settle();

  auto post = [](Map info) {
    NotificationCenter::defaultCenter().post(
        NotificationName::networkManagerReprocessWaitingOperations, nullptr, std::move(info));
  };
  const Value wifiOnly = OrvantaPlatform::Array{0};
  // Malformed requests: nothing at all, a change type of the wrong type or out of range, an
  // identifier that is not a string, and values that are missing, partly unknown or not a list.
  // The list with 0 and 9 is refused as a whole; its usable 0 is not applied on its own.
  const Map ignored[] = {
      {},
      {{"changeType", "network"},
       {"identifier", TestOperation::kKind},
       {"changedValues", wifiOnly}},
      {{"changeType", 7}, {"identifier", TestOperation::kKind}, {"changedValues", wifiOnly}},
      {{"changeType", 1}, {"identifier", 5}, {"changedValues", wifiOnly}},
      {{"changeType", 1}, {"identifier", TestOperation::kKind}},
      {{"changeType", 1},
       {"identifier", TestOperation::kKind},
       {"changedValues", OrvantaPlatform::Array{0, 9}}},
      {{"changeType", 1}, {"identifier", TestOperation::kKind}, {"changedValues", "wifi"}},
  };
  for (const auto& info : ignored) post(info);
  settle();
  // Had one of these requests been applied, the operation would have been allowed on the current
  // Wi-Fi and would have run.
  EXPECT_EQ(test->mainCalls, 0);
  EXPECT_EQ(test->allowedConditions().allowedNetworkTypes,
            std::vector<NetworkType>{NetworkType::cellular});

  // The allowed types change from cellular to Wi-Fi, and the same notice causes the pass that
  // starts the operation; nothing else has changed.
  post(reprocessUserInfo(TestOperation::kKind, std::vector<NetworkType>{NetworkType::wifi}));
  ASSERT_TRUE(test->waitUntilFinished(kWait));
  settle();
  EXPECT_EQ(other->mainCalls, 0) << "another kind is not touched";

  // Replaces only the list that the values belong to. The allowed network is still cellular, so
  // the new charging states do not let the operation run on Wi-Fi.
  post(reprocessUserInfo(OtherOperation::kKind,
                         std::vector<ChargingState>{ChargingState::discharging}));
  settle();
  auto conditions = other->allowedConditions();
  EXPECT_EQ(conditions.allowedChargingStates,
            std::vector<ChargingState>{ChargingState::discharging});
  EXPECT_EQ(conditions.allowedNetworkTypes, std::vector<NetworkType>{NetworkType::cellular});
  EXPECT_EQ(other->mainCalls, 0);
}

TEST_F(NetworkManagerTest, QueriesAndCancelsByKindTagTypeAndFilter) {
  using Tag = OrvantaNetworking::AnyHashable;
  // Keeps executing, so it is listed among the queued operations while the others wait.
  auto running = operation(RunnableConditions::alwaysRun(), Tag(3), false);
  manager->add(running);
  // Only once it executes is its place ahead of the waiting operations certain.
  ASSERT_TRUE(OrvantaTesting::eventually([&] { return running->isExecuting(); }));
  auto a1 = operation(blockedOnWifi(), Tag(1));
  auto a2 = operation(blockedOnWifi(), Tag(2));
  // Shares its tag with a1 but not its kind, so a query has to check both. The tags below are
  // strings, to show that one manager can hold tags of different types.
  auto b1 = std::make_shared<OtherOperation>(Tag(1), blockedOnWifi());
  auto a4 = operation(blockedOnWifi(), Tag("four"));
  auto a5 = operation(blockedOnWifi(), Tag("five"));
  manager->add({a1, a2, b1, a4, a5});
  settle();

  using List = std::vector<NetworkManager::NetworkOperationPtr>;
  EXPECT_EQ(manager->operations(TestOperation::kKind), (List{running, a1, a2, a4, a5}))
      << "queued first, then waiting";
  EXPECT_EQ(manager->operations(TestOperation::kKind, Tag(2)), (List{a2}));
  EXPECT_EQ(manager->operations({TestOperation::kKind, OtherOperation::kKind}, Tag(1)),
            (List{a1, b1}));
  EXPECT_EQ(manager->operations<OtherOperation>(OtherOperation::kKind),
            (std::vector<std::shared_ptr<OtherOperation>>{b1}));
  // The kind matches several operations, but none of them has the requested type, so the result is
  // empty and holds no null pointers.
  EXPECT_TRUE(manager->operations<OtherOperation>(TestOperation::kKind).empty());

  // A cancelled waiting operation finishes: its completion block runs once
  // and what depends on it is released.
  std::atomic<int> completions{0};
  a2->setCompletionBlock([&] { ++completions; });
  // Sits in a queue that the manager does not know, so only the finish of a2 can release it.
  auto dependent = operation(RunnableConditions::alwaysRun());
  dependent->addDependency(a2);
  OrvantaPlatform::OperationQueue elsewhere;
  elsewhere.addOperation(dependent);

  // Four ways to cancel, and each hits exactly one operation: kind and tag finds a2, the typed
  // filter b1, the pointer a1, and the untyped filter the one that is executing.
  manager->cancel(TestOperation::kKind, Tag(2));
  manager->cancel<OtherOperation>(
      OtherOperation::kKind,
      std::function<bool(OtherOperation&)>([](OtherOperation& op) { return op.info() == Tag(1); }));
  manager->cancel(a1);
  manager->cancel(TestOperation::kKind,
                  NetworkManager::Filter([](NetworkOperation& op) { return op.info() == Tag(3); }));
  for (const auto& op : std::vector<std::shared_ptr<TestOperation>>{a2, b1, a1, running}) {
    ASSERT_TRUE(op->waitUntilFinished(kWait));
    EXPECT_TRUE(op->isCancelled());
    // Exactly one cancel reaches each operation, so the manager does not repeat it while it
    // removes the operation from its lists.
    EXPECT_EQ(op->cancelCalls, 1);
  }
  // An operation cancelled while it waits still has to reach the finished state; otherwise
  // whatever depends on it would be blocked for good.
  ASSERT_TRUE(dependent->waitUntilFinished(kWait));
  EXPECT_TRUE(OrvantaTesting::eventually([&] { return completions == 1; }));
  settle();
  EXPECT_EQ(manager->operations({TestOperation::kKind, OtherOperation::kKind}), (List{a4, a5}));

  // Without a tag or filter the cancel takes all that is left of this kind.
  manager->cancel(TestOperation::kKind);
  for (const auto& op : {a4, a5}) ASSERT_TRUE(op->waitUntilFinished(kWait));
  settle();
  EXPECT_TRUE(manager->operations(TestOperation::kKind).empty());
  // The executing operation is left out because it had really started. The others were cancelled
  // while waiting, so they must neither have run nor been announced.
  for (const auto& op : std::vector<std::shared_ptr<TestOperation>>{a1, a2, b1, a4, a5}) {
    EXPECT_EQ(op->mainCalls, 0);
    EXPECT_FALSE(announcedStart(*op));
  }
  EXPECT_EQ(completions, 1);
}

TEST_F(NetworkManagerTest, OwnCancelOfAWaitingOperationFinishesIt) {
  auto op = operation(blockedOnWifi());
  manager->add(op);
  // Makes sure that the manager holds the operation in its waiting list before the cancel comes.
  settle();
  // Called on the operation and not through the manager, which has to notice it and drop the
  // operation from its list.
  op->cancel();
  ASSERT_TRUE(op->waitUntilFinished(kWait));
  EXPECT_EQ(op->mainCalls, 0);
  settle();
  EXPECT_TRUE(manager->operations(TestOperation::kKind).empty());
  EXPECT_FALSE(announcedStart(*op));
}

TEST_F(NetworkManagerTest, CompletionBlockSetAfterHandOverStillLetsThePassRun) {
  auto first = operation(RunnableConditions::alwaysRun(), {}, false);
  manager->add(first);
  ASSERT_TRUE(OrvantaTesting::eventually([&] { return first->isExecuting(); }));
  std::atomic<int> completions{0};
  // Set after the manager has taken the operation over. The manager's own handling of the finish
  // must survive this, and the block set here must run as well.
  first->setCompletionBlock([&] { ++completions; });

  power->setLowPowerModeEnabled(true);
  auto second = operation(notOnLowPower());
  manager->add(second);
  settle();
  power->setLowPowerModeEnabled(false);  // no notice: only the finish's pass can start it
  // Shows that no pass is still pending, so the start further down can only come from the finish
  // of the first operation.
  settle();
  EXPECT_EQ(second->mainCalls, 0);

  first->complete();
  ASSERT_TRUE(second->waitUntilFinished(kWait));
  EXPECT_TRUE(OrvantaTesting::eventually([&] { return completions == 1; }));
  // A start and a finish for both operations make four notices. The count below then makes sure
  // that the new completion block did not double the first one's finish.
  auto seen = notices(4);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [&](const Posted& p) {
                            return p.operation == first.get() &&
                                   p.name == NotificationName::networkOperationDidFinish;
                          }),
            1);
}

TEST_F(NetworkManagerTest, ReleasedManagerLeavesWaitingOperationsAlone) {
  reachability->setConnection(NetworkConnection::none);
  auto op = operation(RunnableConditions::alwaysRun());
  manager->add(op);
  settle();
  // Drops the fixture's own reference. TearDown() still works afterwards, because it removes the
  // observers by token and not through the manager.
  manager.reset();
  reachability->setConnection(NetworkConnection::wifi);
  // A count of one means that only this test still holds the operation, so the manager's lists are
  // gone. Polled, because the last reference may be dropped on another thread.
  EXPECT_TRUE(OrvantaTesting::eventually([&] { return op.use_count() == 1; }));
  // Releasing the manager is not a cancel: the operation stays ready and could still be used
  // elsewhere.
  EXPECT_FALSE(op->isCancelled());
  EXPECT_EQ(op->state(), AsynchronousOperation::OperationState::ready);
  EXPECT_EQ(op->mainCalls, 0);
}

// Notices that wait on an undrained main queue hold the operation, not the
// manager: released by its creator, it ends at once, and a later connection
// change starts nothing. A notice queued before the release is still posted.
TEST_F(NetworkManagerTest, ReleasedManagerEndsWhileItsNoticesWaitOnTheMainQueue) {
  struct Seen {
    const NetworkOperation* operation;
    bool withoutObject;
  };
  std::vector<Seen> seen;
  // Listens to any sender. The fixture's observers ask for the manager as the object and would
  // miss a notice that is posted without one.
  auto anySender = NotificationCenter::defaultCenter().addObserver(
      NotificationName::networkOperationWillStart, nullptr, nullptr, [&](const Notification& n) {
        auto op = std::any_cast<std::shared_ptr<NetworkOperation>>(
            n.userObjects.at(NetworkManagerNotificationOperationKey));
        seen.push_back({op.get(), n.object == nullptr});
      });
  auto first = operation(RunnableConditions::alwaysRun());
  // Runs to its end while the main queue is not drained, so its start notice is still waiting
  // there when the manager goes.
  manager->add(first);
  ASSERT_TRUE(first->waitUntilFinished(kWait));
  // The pass that follows the finish has to be over before the connection is taken away and the
  // next operation is added.
  settle();
  reachability->setConnection(NetworkConnection::none);
  auto waiting = operation(RunnableConditions::alwaysRun());
  manager->add(waiting);
  settle();

  // Watches the manager without keeping it alive, so that its end can be seen.
  std::weak_ptr<NetworkManager> weak = manager;
  manager.reset();
  EXPECT_TRUE(OrvantaTesting::eventually([&] { return weak.expired(); }))
      << "kept alive by its notices on the main queue";
  reachability->setConnection(NetworkConnection::wifi);
  EXPECT_TRUE(OrvantaTesting::eventually([&] { return waiting.use_count() == 1; }));
  EXPECT_EQ(waiting->mainCalls, 0);
  EXPECT_FALSE(waiting->isCancelled());

  // Only now is the waiting notice posted, after its manager is gone. One entry is expected,
  // because the second operation was never started.
  DispatchQueue::drainMain();
  // The callback writes to a local vector, so it has to be removed before the test returns.
  NotificationCenter::defaultCenter().removeObserver(anySender);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].operation, first.get());
  EXPECT_TRUE(seen[0].withoutObject) << "the released manager is not its object";
}

// A query from a block on the barrier queue (here: the pass reading an
// operation's conditions) would deadlock.
TEST(NetworkManagerDeathTest, QueryFromTheBarrierQueueIsCaught) {
  // Runs the death test in a newly started process instead of a plain fork, which is needed
  // because the code under test uses several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A debug build has to die with a message that contains "deadlock". In a build with NDEBUG the
  // block simply runs, and the query must then answer in place with the one listed operation. The
  // start value of 99 makes sure that the 1 comes from the hook and is not left over.
  EXPECT_DEBUG_DEATH(
      {
        auto manager = NetworkManager::make(
            FakeReachability::make(NetworkConnection::wifi),
            std::make_shared<PlatformPowerManager>(std::make_shared<FakePowerMonitor>()));
        auto op = std::make_shared<TestOperation>();
        std::atomic<std::size_t> seen{99};
        op->onConditionsRead = [&] { seen = manager->operations(TestOperation::kKind).size(); };
        manager->add(op);
        ASSERT_TRUE(op->waitUntilFinished(kWait));
        EXPECT_EQ(seen, 1u) << "answered in place";
      },
      "deadlock");
}
