/*
 * Exercises the life of an asynchronous operation from ready through executing to finished, along
 * with the error values and default run conditions used beside it. Small subclasses count calls or
 * carry a string result, and an observer records the order of state notices. Most cases drive
 * start(), cancel() and finish() by hand on one thread; the race case uses two threads and the
 * dependency case a real queue. The last case changes a process-wide default and has to put it
 * back.
 */
#include "orvanta/foundation/networking/AsynchronousOperation.h"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/foundation/networking/NetworkError.h"
#include "orvanta/foundation/networking/ResultOperation.h"
#include "orvanta/foundation/networking/RunnableConditions.h"
#include "orvanta/platform/concurrency/OperationQueue.h"
#include "orvanta/testing/Matchers.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaNetworking;
using OrvantaPlatform::Operation;
using OrvantaPlatform::OperationQueue;
using State = AsynchronousOperation::OperationState;
using namespace std::chrono_literals;

namespace {

// An upper bound for waits that normally end at once; it only runs out when something hangs.
constexpr auto kWait = 5s;

// Counts what start() calls, and cancels as every subclass does: the base
// first, then finishes when executing.
class CountingOperation : public AsynchronousOperation {
 public:
  std::atomic<int> mainCalls{0};
  std::atomic<int> cancelCalls{0};
  std::function<void(CountingOperation&)> work;

  void main() override {
    ++mainCalls;
    if (work) work(*this);
  }
  void cancel() override {
    ++cancelCalls;
    // The base call marks the operation cancelled. Only an executing one is finished here; one
    // cancelled while still ready is finished later by start().
    AsynchronousOperation::cancel();
    if (state() == State::executing) finish();
  }
};

class StringOperation : public ResultOperation<std::string> {
 public:
  // True only when this call finished the run; after a cancel has finished it, the value is
  // dropped.
  bool complete(std::string value) { return finishWithResult(std::move(value)); }
  void cancel() override {
    ResultOperation::cancel();
    if (state() == State::executing) finish();
  }
};

// Records the notices of the three state keys.
struct StateNotices {
  std::mutex m;
  std::vector<std::string> seen;
  void attach(Operation& op) {
    op.addObserver([this](Operation&, const std::string& key, Operation::Change change) {
      // Cancel notices are left out, so the recorded list holds state changes only.
      if (key == Operation::kIsCancelled) return;
      std::lock_guard lock(m);
      seen.push_back((change == Operation::Change::Will ? "will " : "did ") + key);
    });
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return seen;
  }
};

}  // namespace

TEST(AsynchronousOperation, StateChangesAreAnnouncedNewKeyOutermost) {
  CountingOperation op;
  StateNotices notices;
  notices.attach(op);
  op.start();
  EXPECT_EQ(op.state(), State::executing);
  EXPECT_FALSE(op.isReady());
  EXPECT_TRUE(op.finish());
  // Each change nests the old state's key inside the new one's: isReady within isExecuting at the
  // start, then isExecuting within isFinished at the end.
  EXPECT_EQ(notices.get(),
            (std::vector<std::string>{"will isExecuting", "will isReady", "did isReady",
                                      "did isExecuting", "will isFinished", "will isExecuting",
                                      "did isExecuting", "did isFinished"}));
  EXPECT_TRUE(op.isFinished());
  EXPECT_TRUE(op.isAsynchronous());
}

TEST(AsynchronousOperation, FinishIsOnceWhileWritingStateRepeatsTheNotices) {
  CountingOperation op;
  StateNotices notices;
  op.start();
  ASSERT_TRUE(op.finish());
  // Attached after the first finish, so the list shows only what the later calls post.
  notices.attach(op);
  EXPECT_FALSE(op.finish());
  EXPECT_TRUE(notices.get().empty());
  // Old and new state are the same here, so isFinished is announced as both the outer and the
  // inner key, giving two will and two did notices.
  op.setState(State::finished);
  EXPECT_EQ(notices.get(), (std::vector<std::string>{"will isFinished", "will isFinished",
                                                     "did isFinished", "did isFinished"}));
  // Back to ready (a retry) makes finish() effective again.
  op.setState(State::ready);
  EXPECT_TRUE(op.finish());
}

TEST(AsynchronousOperation, ReadinessFollowsDependenciesAndDelay) {
  auto dependency = std::make_shared<CountingOperation>();
  auto op = std::make_shared<CountingOperation>();
  op->addDependency(dependency);
  EXPECT_FALSE(op->isReady());
  dependency->start();
  dependency->finish();
  EXPECT_TRUE(op->isReady());

  std::vector<std::string> notices;
  // Attached once the dependency has finished, so anything recorded would come from the delay
  // switch. That switch changes isReady() without a notice, so an observer does not learn of it.
  op->addObserver(
      [&](Operation&, const std::string& key, Operation::Change) { notices.push_back(key); });
  op->setDelayOperationStart(true);
  EXPECT_FALSE(op->isReady());
  op->setDelayOperationStart(false);
  EXPECT_TRUE(op->isReady());
  EXPECT_TRUE(notices.empty());
}

TEST(AsynchronousOperation, StartPaths) {
  struct Case {
    const char* name;
    bool cancelDependency;
    bool cancelBefore;
    bool refuse;
    bool cancelInHook;  // a cancel landing right before the state becomes executing
    int cancelCalls;
    bool shouldStartAsked;
    bool hookRan;
    bool mainRan;
    State end;
  } cases[] = {
      {"default", false, false, false, false, 0, true, true, true, State::executing},
      {"dependency cancelled", true, false, false, false, 1, false, false, false, State::finished},
      {"cancelled before", false, true, false, false, 1, false, false, false, State::finished},
      {"refused", false, false, true, false, 1, true, false, false, State::finished},
      {"cancel in hook", false, false, false, true, 1, true, true, false, State::finished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dependency = std::make_shared<CountingOperation>();
    dependency->start();
    // Cancelling the executing dependency also finishes it, so the finish() below has an effect
    // only in the other rows.
    if (c.cancelDependency) dependency->cancel();
    dependency->finish();

    auto op = std::make_shared<CountingOperation>();
    op->addDependency(dependency);
    bool asked = false, hookRan = false;
    op->setShouldStartMainBlock([&] {
      asked = true;
      return !c.refuse;
    });
    op->setBeforeStartingMainBlock([&] {
      hookRan = true;
      // The state is still ready at this point, so cancel() only marks the operation. start() has
      // to look again after the hook, skip main() and finish.
      if (c.cancelInHook) op->cancel();
    });
    std::promise<void> completed;
    op->setCompletionBlock([&] { completed.set_value(); });
    if (c.cancelBefore) op->cancel();

    op->start();
    // start() itself cancels when a dependency was cancelled or the start is refused, but does not
    // repeat a cancel made earlier; hence 1 in every row but the default.
    EXPECT_EQ(op->cancelCalls.load(), c.cancelCalls);
    EXPECT_EQ(asked, c.shouldStartAsked);
    EXPECT_EQ(hookRan, c.hookRan);
    EXPECT_EQ(op->mainCalls.load() == 1, c.mainRan);
    EXPECT_EQ(op->state(), c.end);
    // Every row that ends finished got there through a cancel, so the expected end state also
    // gives the cancelled flag.
    EXPECT_EQ(op->isCancelled(), c.end == State::finished);
    // The default row is still executing, since main() has no work to finish it; without this its
    // completion block would not run.
    if (c.end != State::finished) op->finish();
    // The completion block runs in every case, before the promise goes.
    EXPECT_EQ(completed.get_future().wait_for(kWait), std::future_status::ready);
  }
}

TEST(AsynchronousOperation, CancelRacingCompletionSettlesTheResultOnce) {
  // Repeated because either thread may win a given round, and both outcomes have to hold.
  for (int i = 0; i < 200; ++i) {
    auto op = std::make_shared<StringOperation>();
    std::atomic<int> finishedNotices{0};
    std::optional<OrvantaPlatform::Result<std::string>> atFinish;
    op->addObserver([&](Operation& o, const std::string& key, Operation::Change change) {
      if (key == Operation::kIsFinished && change == Operation::Change::Did && o.isFinished()) {
        ++finishedNotices;
        // Reading the result inside the notice takes the result lock, so the state change must be
        // announced after that lock is released. It also shows that the outcome is stored before
        // observers hear of the finish.
        atFinish = static_cast<StringOperation&>(o).result();
      }
    });
    op->start();
    std::atomic<bool> go{false};
    bool completed = false;
    // Both threads spin on the flag so that their calls land as close together as possible.
    std::thread completion([&] {
      while (!go) {
      }
      completed = op->complete("done");
    });
    std::thread canceller([&] {
      while (!go) {
      }
      op->cancel();
    });
    go = true;
    // Joining both threads first makes the plain variables they wrote readable here without a
    // lock.
    completion.join();
    canceller.join();

    ASSERT_TRUE(op->isFinished());
    EXPECT_EQ(finishedNotices.load(), 1);
    auto result = op->result();
    // If the cancel wins, the run finishes with no outcome and complete() returns false; if the
    // completion wins, the value stays.
    EXPECT_EQ(result.has_value(), completed);
    if (completed) {
      EXPECT_EQ(result->value(), "done");
    }
    // What the observer saw must match the final state: nothing is stored or removed after the
    // finish notice.
    EXPECT_EQ(atFinish.has_value(), result.has_value());
    // A late completion changes nothing.
    EXPECT_FALSE(op->complete("late"));
    if (result) {
      EXPECT_EQ(op->result()->value(), "done");
    }
  }
}

TEST(AsynchronousOperation, QueueSkipsTheDependentOfACancelledOperation) {
  OperationQueue queue("test.network");
  queue.setMaxConcurrentOperationCount(4);
  auto create = std::make_shared<CountingOperation>();  // stays executing until cancelled
  auto upload = std::make_shared<CountingOperation>();
  upload->addDependency(create);
  std::promise<void> started;
  create->work = [&](CountingOperation&) { started.set_value(); };
  std::promise<void> uploadDone;
  upload->setCompletionBlock([&] { uploadDone.set_value(); });
  queue.addOperations({create, upload}, false);

  // Waits until main() runs, because a cancel finishes the operation directly only while it is
  // executing.
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  // This finishes the first operation, which makes the second ready. Its start() then finds a
  // cancelled dependency, cancels itself and finishes without main(), yet its completion block
  // still runs.
  create->cancel();
  ASSERT_EQ(uploadDone.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(upload->isCancelled());
  EXPECT_EQ(upload->mainCalls.load(), 0);
  // Drains the queue while the promises its blocks refer to are still alive.
  EXPECT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
}

TEST(NetworkError, DomainCodesAndDescriptions) {
  // Domain, codes and texts are written out literally, so renumbering or rewording an error shows
  // up here.
  struct Case {
    NetworkError error;
    long code;
    const char* description;
  } cases[] = {
      {NetworkError::dependencyError, 0, "A dependency of the network operation failed."},
      {NetworkError::invalidParameter, 1,
       "The network operation sent an invalid parameter in the request."},
      {NetworkError::timedout, 2, "The network operation timed out."},
      {NetworkError::unknownServerError, 3, "The server sent a response the app wasn't expecting."},
  };
  for (const auto& c : cases) {
    auto error = OrvantaPlatform::toError(c.error);
    EXPECT_THAT(error, ErrorIs("OrvantaNetworking.NetworkError", c.code));
    EXPECT_EQ(error->localizedDescription(), c.description);
    // The converted error must still be recognised as the enum value it came from.
    EXPECT_TRUE(OrvantaPlatform::isError(error, c.error));
  }
}

TEST(RunnableConditions, AlwaysRunNeedsAConnectionAndAllowsTheRest) {
  auto conditions = RunnableConditions::alwaysRun();
  // Vector equality compares order as well as content, so reordering the default's lists fails
  // too.
  EXPECT_EQ(conditions.allowedNetworkTypes,
            (std::vector<NetworkType>{NetworkType::wifi, NetworkType::cellular}));
  EXPECT_EQ(conditions.allowedNetworkHealth,
            (std::vector<NetworkHealth>(kAllNetworkHealth.begin(), kAllNetworkHealth.end())));
  EXPECT_EQ(conditions.allowedChargingStates,
            (std::vector<ChargingState>(kAllChargingStates.begin(), kAllChargingStates.end())));
  EXPECT_TRUE(conditions.allowedOnLowPowerMode);
  EXPECT_EQ(conditions.minimumBatteryThreshold, 0.0);

  // Readers get copies; a write changes later reads.
  conditions.allowedNetworkTypes.clear();
  // Clearing the copy above must leave the stored default with its two network types.
  EXPECT_EQ(RunnableConditions::alwaysRun().allowedNetworkTypes.size(), 2u);
  auto changed = RunnableConditions::alwaysRun();
  changed.minimumBatteryThreshold = 0.5;
  RunnableConditions::setAlwaysRun(changed);
  EXPECT_EQ(RunnableConditions::alwaysRun().minimumBatteryThreshold, 0.5);
  // The default is shared by the whole process, so the threshold goes back to 0.0; otherwise later
  // tests in the same run would read 0.5.
  changed.minimumBatteryThreshold = 0.0;
  RunnableConditions::setAlwaysRun(changed);
}
