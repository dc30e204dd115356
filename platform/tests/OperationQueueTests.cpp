#include "orvanta/platform/concurrency/OperationQueue.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/concurrency/Operation.h"
#include "orvanta/platform/system/SystemLog.h"

using namespace OrvantaPlatform;
using namespace std::chrono_literals;

namespace {

// Upper bound for each wait, so a lost wake-up fails the test and does not hang it.
constexpr auto kWait = 5s;

// Starts, then stays executing until finish() is called (from any thread).
class ManualOperation : public Operation {
 public:
  // Called on the starting thread, after the operation has announced that it is executing; not
  // called when it was cancelled beforehand.
  std::function<void(ManualOperation&)> onStart;

  // A cancelled operation must still reach finished, or its queue and its dependents would wait
  // for it without end.
  void start() override {
    if (isCancelled()) {
      finish();
      return;
    }
    willChangeValue(kIsExecuting);
    state_ = 1;
    didChangeValue(kIsExecuting);
    if (onStart) onStart(*this);
  }
  // Announces finished every time it is called, like a careless subclass.
  void finish() {
    // Both will notices come before the state changes and both did notices after it, so an
    // observer that asks the operation sees the old state in the first pair and the new one in the
    // second.
    willChangeValue(kIsExecuting);
    willChangeValue(kIsFinished);
    state_ = 2;
    didChangeValue(kIsExecuting);
    didChangeValue(kIsFinished);
  }
  bool isAsynchronous() const override { return true; }
  // Readiness ends with the start, so an operation that is executing or finished does not look
  // startable.
  bool isReady() const override { return Operation::isReady() && state_ == 0; }
  bool isExecuting() const override { return state_ == 1; }
  bool isFinished() const override { return state_ == 2; }

 private:
  // 0 is not started, 1 executing and 2 finished. It is atomic because finish() may run on another
  // thread than start() and the readers.
  std::atomic<int> state_{0};
};

// Event list shared between worker threads and the test. get() returns a copy, so the caller can
// compare it without holding the lock.
struct Recorder {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return events;
  }
};

}  // namespace

TEST(Operation, BaseRunsMainBetweenExecutingAndFinishedNotices) {
  Recorder rec;
  auto op = BlockOperation::make([&] { rec.add("main"); });
  op->addObserver([&](Operation& o, const std::string& key, Operation::Change change) {
    // The sign shows what isExecuting() answers at the moment of the notice, which proves on which
    // side of the change it was sent.
    rec.add((change == Operation::Change::Will ? "will " : "did ") + key +
            (o.isExecuting() ? "+" : "-"));
  });
  op->start();
  op->start();  // a second start does nothing
  // "will isFinished+" still carries a plus because both will notices go out before the state
  // changes. The second start leaves no entry at all.
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"will isExecuting-", "did isExecuting+", "main",
                                                 "will isExecuting+", "will isFinished+",
                                                 "did isExecuting-", "did isFinished-"}));
  EXPECT_TRUE(op->isFinished());
  // A wait of zero succeeds only because the operation has already finished.
  EXPECT_TRUE(op->waitUntilFinished(0s));
}

TEST(Operation, DependencyFinishingAnnouncesReadinessOnDependent) {
  auto dependency = std::make_shared<ManualOperation>();
  auto dependent = BlockOperation::make([] {});
  dependent->addDependency(dependency);
  EXPECT_FALSE(dependent->isReady());

  std::vector<std::pair<std::string, bool>> notices;
  dependent->addObserver([&](Operation& o, const std::string& key, Operation::Change change) {
    // Only did notices are kept, each with the readiness seen inside it, so the dependent must
    // already be ready when it says so.
    if (change == Operation::Change::Did) notices.emplace_back(key, o.isReady());
  });
  dependency->start();
  dependency->finish();
  EXPECT_EQ(notices, (std::vector<std::pair<std::string, bool>>{{"isReady", true}}));

  // Removing the only unfinished dependency makes an operation ready too.
  auto other = std::make_shared<ManualOperation>();
  auto waiting = BlockOperation::make([] {});
  waiting->addDependency(other);
  EXPECT_FALSE(waiting->isReady());
  waiting->removeDependency(other);
  EXPECT_TRUE(waiting->isReady());
  EXPECT_TRUE(waiting->dependencies().empty());
}

TEST(Operation, StaysAliveUntilItsCompletionBlockHasRun) {
  // The block looks at the operation through a weak reference, after the
  // last owner has let it go.
  auto op = BlockOperation::make([] {});
  std::weak_ptr<Operation> weak = op;
  std::promise<void> released;
  std::promise<bool> alive;
  // The block holds only a weak reference, so it does not keep the operation alive by itself. It
  // waits for the signal sent after op.reset(), which means start() has to return without waiting
  // for the block; otherwise the two would wait for each other.
  op->setCompletionBlock([weak, go = released.get_future().share(), &alive] {
    go.wait();
    alive.set_value(weak.lock() != nullptr);
  });
  op->start();
  op.reset();
  released.set_value();
  auto seen = alive.get_future();
  ASSERT_EQ(seen.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

TEST(Operation, CompletionBlockRunsOnceEvenWhenFinishIsAnnouncedTwice) {
  auto op = std::make_shared<ManualOperation>();
  std::atomic<int> runs{0};
  std::promise<void> ran;
  op->setCompletionBlock([&] {
    // Setting a promise twice throws, so only the first run does it and a second would show in the
    // count.
    if (runs++ == 0) ran.set_value();
  });
  auto dependent = BlockOperation::make([] {});
  dependent->addDependency(op);
  int readyNotices = 0;
  dependent->addObserver([&](Operation&, const std::string& key, Operation::Change change) {
    if (key == Operation::kIsReady && change == Operation::Change::Did) ++readyNotices;
  });
  op->start();
  op->finish();
  op->finish();
  ASSERT_EQ(ran.get_future().wait_for(kWait), std::future_status::ready);
  // Nothing else is pending for it: flush the global queue once.
  DispatchGroup g;
  g.enter();
  DispatchQueue::global()->async([&] { g.leave(); });
  ASSERT_TRUE(g.waitFor(kWait));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(readyNotices, 1);
  // The block is let go once it has been used, which also releases what it captured.
  EXPECT_FALSE(op->completionBlock());
}

TEST(OperationQueue, StartsDependentsOnlyAfterTheirDependenciesFinish) {
  OperationQueue queue("test.deps");
  Recorder rec;
  auto first = BlockOperation::make([&] { rec.add("first"); });
  auto second = BlockOperation::make([&] { rec.add("second"); });
  auto third = BlockOperation::make([&] { rec.add("third"); });
  third->addDependency(second);
  second->addDependency(first);
  // Added in reverse so that only the dependencies can order them.
  queue.addOperations({third, second, first}, true);
  // The true flag above makes the call wait for all three operations, so the record is complete
  // here.
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
  EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueue, RunsOperationsOnWorkerThreads) {
  OperationQueue queue;
  std::promise<std::thread::id> ranOn;
  queue.addOperation([&] { ranOn.set_value(std::this_thread::get_id()); });
  auto future = ranOn.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(OperationQueue, NeverRunsMoreThanTheLimitAndFreesASlotOnFinish) {
  constexpr int kLimit = 3;
  constexpr int kCount = 24;
  OperationQueue queue("test.cap");
  queue.setMaxConcurrentOperationCount(kLimit);
  std::atomic<int> executing{0}, peak{0};
  for (int i = 0; i < kCount; ++i) {
    auto op = std::make_shared<ManualOperation>();
    // Runs once for each of the 24 operations and measures how many are executing at the same
    // moment.
    op->onStart = [&](ManualOperation& self) {
      int now = ++executing;
      // Raises the peak without a lock. A failed exchange reloads p with the current peak, so the
      // loop ends when this count is stored or another thread has stored one at least as high.
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // Finish later from another thread, as network work does.
      auto keep = std::static_pointer_cast<ManualOperation>(self.shared_from_this());
      DispatchQueue::global()->asyncAfter(5ms, [&executing, keep] {
        // Must come before finish(), which frees the slot. In the other order the next operation
        // could start first and be counted as a fourth although the limit held.
        --executing;
        keep->finish();
      });
    };
    queue.addOperation(op);
  }
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
  EXPECT_LE(peak.load(), kLimit);
  // The limit must also be reached; a queue that ran one operation at a time would pass the check
  // above.
  EXPECT_EQ(peak.load(), kLimit);
}

TEST(OperationQueue, PriorityFirstThenOrderAdded) {
  OperationQueue queue("test.priority");
  queue.setMaxConcurrentOperationCount(1);
  // Nothing may start until all six are added, or the first one would run before the higher
  // priorities arrive. With a limit of one the record is then the exact order of choice.
  queue.setSuspended(true);
  Recorder rec;
  const std::vector<std::pair<std::string, Operation::QueuePriority>> ops = {
      {"low", Operation::QueuePriority::Low},    {"normal1", Operation::QueuePriority::Normal},
      {"high1", Operation::QueuePriority::High}, {"normal2", Operation::QueuePriority::Normal},
      {"high2", Operation::QueuePriority::High}, {"veryLow", Operation::QueuePriority::VeryLow}};
  for (const auto& [name, priority] : ops) {
    // The init capture gives each block its own copy of the name; a structured binding cannot be
    // captured directly before C++20.
    auto op = BlockOperation::make([&rec, name = name] { rec.add(name); });
    op->setQueuePriority(priority);
    queue.addOperation(op);
  }
  EXPECT_FALSE(queue.waitUntilAllOperationsAreFinished(20ms));  // suspended: nothing starts
  EXPECT_TRUE(rec.get().empty());
  queue.setSuspended(false);
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
  // Priority decides first and the order of adding settles ties, so high1 runs before high2
  // although low was added before both.
  EXPECT_EQ(rec.get(),
            (std::vector<std::string>{"high1", "high2", "normal1", "normal2", "low", "veryLow"}));
}

TEST(OperationQueue, PriorityAndReadinessChangedAfterAddingAreFollowed) {
  OperationQueue queue("test.changes");
  queue.setMaxConcurrentOperationCount(1);
  queue.setSuspended(true);
  Recorder rec;
  auto blocker = std::make_shared<ManualOperation>();  // never queued
  auto first = BlockOperation::make([&] { rec.add("first"); });
  auto raised = BlockOperation::make([&] { rec.add("raised"); });
  auto held = BlockOperation::make([&] { rec.add("held"); });
  queue.addOperations({first, raised, held}, false);
  raised->setQueuePriority(Operation::QueuePriority::VeryHigh);
  held->addDependency(blocker);  // no longer ready once queued
  queue.setSuspended(false);
  ASSERT_TRUE(first->waitUntilFinished(kWait));
  ASSERT_TRUE(raised->waitUntilFinished(kWait));
  // The held operation is absent although the only slot is free: an operation that is not ready
  // does not occupy it.
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"raised", "first"}));
  EXPECT_FALSE(queue.waitUntilAllOperationsAreFinished(20ms));
  blocker->start();
  blocker->finish();
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"raised", "first", "held"}));
}

// Each add, finish or change looks at the operation concerned only, not at
// every operation that waits: the readiness checks grow with the number of
// operations, not with its square.
TEST(OperationQueue, ReadinessIsCheckedPerChangeNotByRescanning) {
  // Adds one to a shared counter on each readiness check, whoever asks, and then answers as the
  // base class does.
  struct Counted : BlockOperation {
    explicit Counted(std::atomic<long>& checks) : BlockOperation([] {}), checks_(checks) {}
    bool isReady() const override {
      ++checks_;
      return BlockOperation::isReady();
    }
    std::atomic<long>& checks_;
  };
  constexpr int kCount = 400;
  std::atomic<long> checks{0};
  OperationQueue queue("test.flat");
  queue.setMaxConcurrentOperationCount(2);
  auto gate = std::make_shared<ManualOperation>();
  std::vector<OperationPtr> ops;
  for (int i = 0; i < kCount; ++i) {
    auto op = std::make_shared<Counted>(checks);
    op->addDependency(gate);  // all wait, then all become ready at once
    ops.push_back(op);
  }
  queue.addOperations(ops, false);
  gate->start();
  gate->finish();
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
  // With 400 operations the bound is 4000 checks, far below the 160000 that rescanning all of them
  // for each change would need.
  EXPECT_LT(checks.load(), 10L * kCount);  // a rescan per change would make ~kCount^2
}

TEST(OperationQueue, CancelledOperationSkipsMainAndStopsWaitingForDependencies) {
  OperationQueue queue("test.cancel");
  auto blocker = std::make_shared<ManualOperation>();  // never finishes by itself
  std::atomic<bool> mainRan{false};
  auto waiting = BlockOperation::make([&] { mainRan = true; });
  waiting->addDependency(blocker);
  queue.addOperations({blocker, waiting}, false);

  // Cancelling makes the operation ready although its dependency is unfinished, so the queue can
  // start it; it then finishes without running its block.
  waiting->cancel();
  EXPECT_TRUE(waiting->waitUntilFinished(kWait));
  EXPECT_FALSE(mainRan);
  EXPECT_TRUE(waiting->isCancelled());

  // cancelAllOperations reaches the running one too; it finishes itself.
  EXPECT_EQ(queue.operations(), (std::vector<OperationPtr>{blocker}));
  queue.cancelAllOperations();
  EXPECT_TRUE(blocker->isCancelled());
  blocker->finish();
  EXPECT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
}

TEST(OperationQueue, RefusesFinishedOrAlreadyQueuedOperations) {
  // Refusals do not throw or return an error; they are seen only in the counts and in the log
  // captured here.
  ScopedLogCapture capture;
  OperationQueue queue("test.refuse");
  auto done = BlockOperation::make([] {});
  done->start();
  queue.addOperation(done);
  EXPECT_EQ(queue.operationCount(), 0u);

  auto running = std::make_shared<ManualOperation>();
  std::promise<void> started;
  running->onStart = [&](ManualOperation&) { started.set_value(); };
  queue.addOperation(running);
  // Waits until the operation is really executing, so that both attempts below meet one that is
  // already owned by a queue.
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  OperationQueue other("test.other");
  other.addOperation(running);
  queue.addOperation(running);
  EXPECT_EQ(other.operationCount(), 0u);
  // Still 1, so adding it again to its own queue did not list it twice.
  EXPECT_EQ(queue.operationCount(), 1u);
  EXPECT_TRUE(capture.contains("cannot be added"));
  running->finish();
  EXPECT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
}

TEST(OperationQueue, OperationsOutliveTheReleasedQueue) {
  auto gate = std::make_shared<ManualOperation>();
  std::promise<void> started, ran;
  gate->onStart = [&](ManualOperation&) { started.set_value(); };
  auto after = BlockOperation::make([&] { ran.set_value(); });
  after->addDependency(gate);
  {
    // Destroyed at the end of this block while the gate is still unfinished. The destructor must
    // not wait for it, since finish() comes only later, and the dependent operation must still be
    // started afterwards.
    OperationQueue queue("test.released");
    queue.addOperations({gate, after}, false);
  }
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  gate->finish();
  EXPECT_EQ(ran.get_future().wait_for(kWait), std::future_status::ready);
}
