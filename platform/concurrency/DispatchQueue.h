#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace OrvantaPlatform {

// FIFO work queues in the manner of the original platform's dispatch queues.
// Blocks run on a shared, growing pool of worker threads. A serial queue runs
// one block at a time in submission order; a concurrent queue runs blocks side
// by side, except that a barrier block runs alone, after everything submitted
// before it and before everything submitted after it.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  enum class Kind { Serial, Concurrent };
  enum class QoS { Background, Utility, Default, UserInitiated, UserInteractive };
  using Block = std::function<void()>;

  static std::shared_ptr<DispatchQueue> makeSerial(std::string label);
  static std::shared_ptr<DispatchQueue> makeConcurrent(std::string label);
  // The process-wide concurrent queue for a quality of service.
  static std::shared_ptr<DispatchQueue> global(QoS qos = QoS::Default);
  // The main queue. Its blocks run only on a thread that services it, as a
  // host application's run loop does: a program that uses the frameworks
  // services it on its main thread for as long as their work runs (runMain,
  // or drainMain often). Otherwise a synchronous hop to it from another
  // thread (TQThreading::mainQueueSync) never returns, and the notices posted
  // from it (the network-operation manager's, the upload queue's) pile up
  // undelivered. A library with its own copy of this layer, such as a
  // plug-in bundle, has its main queue serviced by its host's main thread
  // through setMainQueueWakeup. Tests drain it themselves.
  static std::shared_ptr<DispatchQueue> main();
  // Runs the main queue's blocks on the calling thread until it is empty;
  // returns how many ran.
  static std::size_t drainMain();
  // Runs the main queue's blocks on the calling thread as they come, waiting
  // for each, until done() holds. done() is asked before each block, so what
  // makes it true is best a block of the main queue: everything queued
  // before that block runs first.
  static void runMain(const std::function<bool()>& done);
  // Called on the submitting thread when a block arrives on the main queue
  // and no drain was asked for since a block was last taken: it has
  // drainMain run soon on the thread that services the main queue (for a
  // plug-in, a call queued on its host's main thread). It must queue that
  // call, never drain in place. Setting one waits for calls of the one
  // before to return, and asks at once when blocks wait; null: none.
  static void setMainQueueWakeup(std::function<void()> wakeup);
  // Drains the main queue until pred() holds or the timeout passes.
  static bool runMainUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // True on the process's first thread and on any thread while it runs a
  // block of the main queue.
  static bool isMainThread();

  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }

  void async(Block block);
  void asyncBarrier(Block block);
  void asyncAfter(std::chrono::steady_clock::duration delay, Block block);
  // Runs block on the calling thread once the queue lets it run, and returns
  // after it. A sync onto a queue the caller is already running on would
  // deadlock: it asserts in debug builds and runs the block inline otherwise.
  void sync(const Block& block);
  void syncBarrier(const Block& block);

  template <class F>
  auto syncResult(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      sync(std::forward<F>(f));
    } else {
      std::optional<R> out;
      sync([&] { out.emplace(f()); });
      return std::move(*out);
    }
  }

  // Called by a thread about to wait for other work: the shared pool's
  // worker threads take what they queued for themselves only while they do
  // not wait (the waits of this layer call it themselves).
  static void aboutToWait();

  // True when the calling thread is running a block of this queue.
  bool isCurrent() const;
  // The label of the innermost queue running on this thread, or "".
  static std::string currentLabel();

 private:
  struct State;
  DispatchQueue(std::string label, Kind kind, bool manual);
  void submit(Block block, bool barrier);
  void runSync(const Block& block, bool barrier);
  friend struct DispatchQueueAccess;

  std::string label_;
  Kind kind_;
  std::shared_ptr<State> state_;
};

using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

// A counting semaphore with timed waits.
class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(long value = 0) : value_(value) {}
  void signal();
  void wait();
  // False when the timeout passed without a signal.
  bool waitFor(std::chrono::steady_clock::duration timeout);
  // False when the deadline passed without a signal (at once for a deadline
  // already past and no signal pending).
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long value_;
};

// Tracks a set of tasks; wait() returns when every entered task has left.
class DispatchGroup {
 public:
  void enter();
  void leave();
  void wait();
  bool waitFor(std::chrono::steady_clock::duration timeout);
  // Runs block on queue once the group is empty (at once if it is now).
  void notify(const std::shared_ptr<DispatchQueue>& queue, DispatchQueue::Block block);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long count_ = 0;
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, DispatchQueue::Block>> notify_;
};

}  // namespace OrvantaPlatform
