#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace OrvantaPlatform {

namespace TaskDetail {

// One task's cancellation flag, linked to the task (or group) it belongs to:
// a task counts as cancelled when it or any ancestor is.
struct Node {
  explicit Node(std::shared_ptr<Node> parent) : parent(std::move(parent)) {}
  std::shared_ptr<Node> parent;
  std::atomic<bool> cancelled{false};
  bool isCancelled() const;
};

// The node of the task running on this thread, or null.
std::shared_ptr<Node> currentNode();
// Runs job on the global executor (a growing pool, so tasks that block never
// starve others) with node as the current task.
void run(std::shared_ptr<Node> node, std::function<void()> job);
// DispatchQueue::aboutToWait, for the waits below.
void aboutToWait();

}  // namespace TaskDetail

// A handle to a detached task: cancel it, wait for it, read its value.
template <class T>
class TaskHandle {
 public:
  TaskHandle(std::shared_ptr<TaskDetail::Node> node, std::shared_future<T> future)
      : node_(std::move(node)), future_(std::move(future)) {}

  void cancel() const { node_->cancelled = true; }
  bool isCancelled() const { return node_->isCancelled(); }
  void wait() const {
    TaskDetail::aboutToWait();
    future_.wait();
  }
  bool waitFor(std::chrono::steady_clock::duration timeout) const {
    TaskDetail::aboutToWait();
    return future_.wait_for(timeout) == std::future_status::ready;
  }
  // Waits for the task; its value, or what it threw, thrown again.
  decltype(auto) value() const {
    TaskDetail::aboutToWait();
    return future_.get();
  }

 private:
  std::shared_ptr<TaskDetail::Node> node_;
  std::shared_future<T> future_;
};

class Task {
 public:
  // Runs fn on the global executor, detached from the calling task: it does
  // not inherit the caller's cancellation.
  template <class F>
  static auto detached(F&& fn) -> TaskHandle<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto node = std::make_shared<TaskDetail::Node>(nullptr);
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    std::shared_future<R> future = task->get_future().share();
    TaskDetail::run(node, [task] { (*task)(); });
    return TaskHandle<R>(std::move(node), std::move(future));
  }

  // True when the task running on this thread, or a task or group that it
  // belongs to, was cancelled; false outside a task. Cancellation is only a
  // flag: the task's code decides what to do about it.
  static bool isCancelled();
};

template <class T>
class TaskGroup;

// Ends a child of a task group that waits for a callback rather than on a
// thread (see TaskGroup::addTaskResumedLater). Copies share one child; the
// first resume() ends it and later ones do nothing. When the last copy goes
// without a resume() the child ends with std::future_error (a broken promise).
template <class T>
class TaskContinuation {
 public:
  void resume(T value) const {
    if (slot_->done.exchange(true)) return;
    slot_->promise.set_value(std::move(value));
    slot_->deliver();
  }

 private:
  friend class TaskGroup<T>;
  struct Slot {
    std::promise<T> promise;
    std::atomic<bool> done{false};
    std::function<void()> deliver;  // hands the child's future to its group
    ~Slot() {
      if (done.exchange(true)) return;
      promise = std::promise<T>();  // the abandoned state now holds broken_promise
      deliver();
    }
  };
  explicit TaskContinuation(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

// Child tasks whose results are taken in the order they complete. The
// children of a group created inside a task are cancelled with that task.
// Destroying the group waits for every child to end; results not taken are
// dropped.
template <class T>
class TaskGroup {
  static_assert(!std::is_void_v<T>, "a task group's children yield a value");

 public:
  TaskGroup() : state_(std::make_shared<State>(TaskDetail::currentNode())) {}
  ~TaskGroup() { waitForAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts a child; it runs even when the group is cancelled already, and can
  // see that through Task::isCancelled().
  template <class F>
  void addTask(F&& fn) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(fn));
    auto future = std::make_shared<std::future<T>>(task->get_future());
    {
      std::lock_guard lock(state_->m);
      ++state_->running;
    }
    auto node = std::make_shared<TaskDetail::Node>(state_->node);
    TaskDetail::run(std::move(node), [state = state_, task, future] {
      (*task)();
      std::lock_guard lock(state->m);
      state->completed.push_back(std::move(*future));
      --state->running;
      state->cv.notify_all();
    });
  }

  // Starts a child that holds no thread while it waits: fn runs at once, on
  // the calling thread, with the child's continuation, and the child ends
  // when that is resumed, from any thread. What fn throws before resuming
  // ends the child with it.
  template <class F>
  void addTaskResumedLater(F&& fn) {
    using Slot = typename TaskContinuation<T>::Slot;
    auto slot = std::make_shared<Slot>();
    auto future = std::make_shared<std::future<T>>(slot->promise.get_future());
    {
      std::lock_guard lock(state_->m);
      ++state_->running;
    }
    slot->deliver = [state = state_, future] {
      std::lock_guard lock(state->m);
      state->completed.push_back(std::move(*future));
      --state->running;
      state->cv.notify_all();
    };
    // Held here until fn has returned, so that what it throws is what the
    // child ends with; a continuation fn dropped ends the child after that.
    try {
      fn(TaskContinuation<T>(slot));
    } catch (...) {
      if (!slot->done.exchange(true)) {
        slot->promise.set_exception(std::current_exception());
        slot->deliver();
      }
    }
  }

  // Waits for the next child to complete and returns its value (or throws
  // what it threw); empty when no child is left to take.
  std::optional<T> next() {
    TaskDetail::aboutToWait();
    std::future<T> future;
    {
      std::unique_lock lock(state_->m);
      state_->cv.wait(lock, [&] { return !state_->completed.empty() || state_->running == 0; });
      if (state_->completed.empty()) return std::nullopt;
      future = std::move(state_->completed.front());
      state_->completed.pop_front();
    }
    return future.get();
  }

  // Marks every child, present and future, cancelled.
  void cancelAll() { state_->node->cancelled = true; }
  bool isCancelled() const { return state_->node->isCancelled(); }
  // True when every child has been taken with next().
  bool isEmpty() const {
    std::lock_guard lock(state_->m);
    return state_->running == 0 && state_->completed.empty();
  }
  // Waits until every child has ended.
  void waitForAll() {
    TaskDetail::aboutToWait();
    std::unique_lock lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->running == 0; });
  }

 private:
  struct State {
    explicit State(std::shared_ptr<TaskDetail::Node> parent)
        : node(std::make_shared<TaskDetail::Node>(std::move(parent))) {}
    std::shared_ptr<TaskDetail::Node> node;
    std::mutex m;
    std::condition_variable cv;
    std::size_t running = 0;
    std::deque<std::future<T>> completed;
  };
  std::shared_ptr<State> state_;
};

}  // namespace OrvantaPlatform
