/*
 * Checks that a task group hands out its children's results as they finish, passes on their
 * exceptions and cancellation, and outlives them. Promises serve as gates that hold a child at a
 * known point, so order comes from the gates and not from timing. The last tests do the same for
 * detached tasks, whose cancellation reaches their own groups but not further detached tasks.
 */
#include "orvanta/platform/concurrency/TaskGroup.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace OrvantaPlatform;
using namespace std::chrono_literals;

namespace {
constexpr auto kWait = 5s;
}

TEST(TaskGroup, YieldsResultsInCompletionOrder) {
  TaskGroup<int> group;
  std::vector<std::promise<void>> gates(3);
  for (int i = 0; i < 3; ++i) {
    // A shared future can be copied, so each child's closure holds its own handle to the gate.
    auto gate = gates[i].get_future().share();
    group.addTask([i, gate] {
      gate.wait();
      return i;
    });
  }
  std::vector<int> taken;
  // The next gate opens only after the previous result was taken, which forces the completion
  // order 2, 0, 1 against the order of adding.
  for (int i : {2, 0, 1}) {
    gates[i].set_value();
    taken.push_back(group.next().value());
  }
  EXPECT_EQ(taken, (std::vector<int>{2, 0, 1}));
  EXPECT_FALSE(group.next().has_value());
  EXPECT_TRUE(group.isEmpty());
}

TEST(TaskGroup, NextRethrowsWhatAChildThrew) {
  TaskGroup<int> group;
  group.addTask([]() -> int { throw std::runtime_error("child failed"); });
  EXPECT_THROW(group.next(), std::runtime_error);
}

TEST(TaskGroup, CancelAllMarksPresentAndLaterChildren) {
  TaskGroup<bool> group;
  std::promise<bool> before;
  std::promise<void> release;
  auto gate = release.get_future().share();
  group.addTask([gate, &before] {
    before.set_value(Task::isCancelled());
    gate.wait();
    return Task::isCancelled();
  });
  // Waiting here proves that the first child began before cancelAll(); the gate then holds it
  // until the flag is set, so it sees both states.
  EXPECT_FALSE(before.get_future().get());
  group.cancelAll();
  release.set_value();
  group.addTask([] { return Task::isCancelled(); });
  EXPECT_TRUE(group.next().value());
  EXPECT_TRUE(group.next().value());
  EXPECT_TRUE(group.isCancelled());
  EXPECT_FALSE(Task::isCancelled());  // not inside a task
}

TEST(TaskGroup, EndsOnlyAfterEveryChildHasEnded) {
  std::atomic<int> ended{0};
  {
    TaskGroup<int> group;
    for (int i = 0; i < 8; ++i)
      group.addTask([&ended, i] {
        std::this_thread::sleep_for(2ms);
        ++ended;
        return i;
      });
    // No result is taken, so it is the end of the block that has to wait for the eight children.
    group.cancelAll();  // cancelling does not stop them
  }
  EXPECT_EQ(ended.load(), 8);
}

// Children that wait for a callback: no thread each, ended by the first
// resume from wherever it comes, or by what their start threw or dropped.
TEST(TaskGroup, ChildrenResumedLaterEndByTheirContinuation) {
  TaskGroup<int> group;
  std::vector<TaskContinuation<int>> waiting;
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  group.addTaskResumedLater([&](TaskContinuation<int> child) {
    ranOn = std::this_thread::get_id();
    waiting.push_back(child);
  });
  group.addTaskResumedLater([&](TaskContinuation<int> child) { waiting.push_back(child); });
  group.addTaskResumedLater([](TaskContinuation<int>) { throw std::runtime_error("no start"); });
  group.addTaskResumedLater([](TaskContinuation<int>) {});  // dropped unresumed
  EXPECT_EQ(ranOn, caller);
  // Two children have ended by now: the one whose start threw, then the one whose continuation was
  // destroyed unused, which shows as a future_error. The two kept in waiting are still open, so
  // the group is not empty.
  EXPECT_THROW(group.next(), std::runtime_error);
  EXPECT_THROW(group.next(), std::future_error);
  EXPECT_FALSE(group.isEmpty());

  std::thread elsewhere([c = waiting[1]] { c.resume(2); });
  elsewhere.join();
  EXPECT_EQ(group.next().value(), 2);
  waiting[0].resume(1);
  waiting[0].resume(99);  // only the first resume counts
  EXPECT_EQ(group.next().value(), 1);
  // Dropping the continuations after they were resumed must not add another result.
  waiting.clear();
  EXPECT_FALSE(group.next().has_value());
  EXPECT_TRUE(group.isEmpty());
}

TEST(Task, DetachedTaskRunsElsewhereAndCancelsItsGroups) {
  auto caller = std::this_thread::get_id();
  std::promise<void> cancelled;
  auto handle = Task::detached([caller, &cancelled] {
    TaskGroup<bool> group;
    group.addTask([&cancelled] {
      cancelled.get_future().wait();
      return Task::isCancelled();
    });
    bool childSawCancel = group.next().value();
    return std::this_thread::get_id() != caller && childSawCancel;
  });
  // The child waits for a promise that is still unset, so this wait has to run out.
  EXPECT_FALSE(handle.waitFor(10ms));
  // Cancelling comes before the promise is set, so the child reads its flag when the cancellation
  // has already passed from the handle through the task to its group.
  handle.cancel();
  EXPECT_TRUE(handle.isCancelled());
  cancelled.set_value();
  ASSERT_TRUE(handle.waitFor(kWait));
  EXPECT_TRUE(handle.value());
}

TEST(Task, DetachedDoesNotInheritTheCallersCancellation) {
  auto outer = Task::detached([] {
    auto inner = Task::detached([] { return Task::isCancelled(); });
    return inner.value();
  });
  outer.cancel();
  ASSERT_TRUE(outer.waitFor(kWait));
  EXPECT_FALSE(outer.value());
}
