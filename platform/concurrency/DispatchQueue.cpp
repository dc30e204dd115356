#include "orvanta/platform/concurrency/DispatchQueue.h"

#include <cassert>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "orvanta/platform/concurrency/Thread.h"
#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaPlatform {

namespace {

// A pool that grows whenever every worker is busy, so a block that waits on
// another queue never starves the blocks it waits for. Idle workers leave
// after a while. The pool is never destroyed: workers may outlive main().
// When the system refuses a new thread, the job waits for the next worker
// that comes free, and the refusal is logged once until a thread starts again.
//
// A job that a worker queues while it runs another is usually the next step
// of the same piece of work (a block handing over to the next queue): the
// worker takes it itself once its job returns, instead of waking another
// thread for it. It owes the pool that one job. Should the worker wait
// (aboutToWait) or run long instead, the debt is paid: another worker is
// woken as it would have been at once (a watchdog pays it after kOwedFor).
class WorkerPool {
 public:
  static WorkerPool& shared() {
    static auto* pool = new WorkerPool();
    return *pool;
  }

  void submit(std::function<void()> job) {
    std::optional<std::string> problem;
    {
      std::lock_guard lock(m_);
      jobs_.push_back(std::move(job));
      Worker* self = tWorker;
      if (watching_ && self && self->pool == this && self->inJob && !self->owes) {
        self->owes = true;
        self->owedSince = std::chrono::steady_clock::now();
        ++owed_;
        owing_.push_back(self);
        if (!watchdogAwake_) watchdogCv_.notify_one();
        return;
      }
      problem = wakeFor();
    }
    report(problem);
  }

  // The calling worker, about to wait, pays what it owes.
  void aboutToWait() {
    Worker* self = tWorker;
    if (!self || self->pool != this) return;
    std::optional<std::string> problem;
    {
      std::lock_guard lock(m_);
      problem = pay(*self);
    }
    report(problem);
  }

 private:
  static constexpr std::chrono::microseconds kOwedFor{500};

  struct Worker {
    WorkerPool* pool = nullptr;
    bool inJob = false;
    bool owes = false;  // a job it queued waits for it; guarded by m_
    std::chrono::steady_clock::time_point owedSince;
  };
  static thread_local Worker* tWorker;

  WorkerPool() {
    // Without its watchdog the pool wakes a worker for every job at once.
    if (auto watchdog = startThread([this] { watch(); })) {
      watchdog->detach();
      watching_ = true;
    }
  }

  // Makes sure a thread serves the newest job. With m_ held; what to log,
  // once m_ is released, when the system refused a thread.
  std::optional<std::string> wakeFor() {
    if (jobs_.size() <= owed_) return std::nullopt;
    if (jobs_.size() <= idle_ + owed_) {
      cv_.notify_one();
      return std::nullopt;
    }
    auto worker = startThread([this] { work(); });
    if (worker) {
      worker->detach();
      refused_ = false;
      return std::nullopt;
    }
    if (std::exchange(refused_, true)) return std::nullopt;
    return worker.error()->localizedDescription() +
           " Queued blocks wait for a busy worker; the process may be at its limit of threads "
           "(ulimit -u).";
  }

  static void report(const std::optional<std::string>& problem) {
    if (problem) SystemLog::write("OrvantaPlatform", "DispatchQueue", LogType::Error, *problem);
  }

  // With m_ held.
  std::optional<std::string> pay(Worker& worker) {
    if (!worker.owes) return std::nullopt;
    worker.owes = false;
    --owed_;
    std::erase(owing_, &worker);
    return jobs_.empty() ? std::nullopt : wakeFor();
  }

  void work() {
    Worker self;
    self.pool = this;
    tWorker = &self;
    std::unique_lock lock(m_);
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(15), [&] { return !jobs_.empty(); });
        --idle_;
        if (!woke) {
          tWorker = nullptr;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      self.inJob = true;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      self.inJob = false;
      // Takes the next job itself, the one it owes included.
      if (self.owes) {
        self.owes = false;
        --owed_;
        std::erase(owing_, &self);
      }
    }
  }

  // Pays the debts of workers that neither returned nor waited in time.
  void watch() {
    std::unique_lock lock(m_);
    for (;;) {
      watchdogAwake_ = false;
      watchdogCv_.wait(lock, [&] { return !owing_.empty(); });
      watchdogAwake_ = true;
      while (!owing_.empty()) {
        const auto oldest = owing_.front()->owedSince;
        watchdogCv_.wait_until(lock, oldest + kOwedFor);
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::string> problem;
        while (!owing_.empty() && now - owing_.front()->owedSince >= kOwedFor) {
          if (auto p = pay(*owing_.front())) problem = std::move(p);
        }
        if (problem) {
          lock.unlock();
          report(problem);
          lock.lock();
        }
      }
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool refused_ = false;
  bool watching_ = false;       // the watchdog runs, so workers may owe jobs
  std::size_t owed_ = 0;        // jobs that owing workers will take
  std::vector<Worker*> owing_;  // oldest debt first
  std::condition_variable watchdogCv_;
  bool watchdogAwake_ = false;
};

thread_local WorkerPool::Worker* WorkerPool::tWorker = nullptr;

struct SyncGate {
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  bool done = false;
};

thread_local std::vector<const void*> tCurrentQueues;
thread_local std::vector<const std::string*> tCurrentLabels;

struct CurrentScope {
  CurrentScope(const void* q, const std::string* label) {
    tCurrentQueues.push_back(q);
    tCurrentLabels.push_back(label);
  }
  ~CurrentScope() {
    tCurrentQueues.pop_back();
    tCurrentLabels.pop_back();
  }
};

// Fires delayed blocks onto their queues.
class Timer {
 public:
  static Timer& shared() {
    static auto* timer = new Timer();
    return *timer;
  }
  void schedule(std::chrono::steady_clock::time_point when, std::shared_ptr<DispatchQueue> q,
                DispatchQueue::Block block) {
    std::unique_lock lock(m_);
    if (!started_) {
      started_ = true;
      // Without a thread of its own the timer keeps a worker of the pool.
      if (auto thread = startThread([this] { run(); }))
        thread->detach();
      else
        WorkerPool::shared().submit([this] { run(); });
    }
    entries_.emplace(when, std::make_pair(std::move(q), std::move(block)));
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = entries_.begin()->first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto entry = std::move(entries_.begin()->second);
      entries_.erase(entries_.begin());
      lock.unlock();
      entry.first->async(std::move(entry.second));
      lock.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  std::multimap<std::chrono::steady_clock::time_point,
                std::pair<std::shared_ptr<DispatchQueue>, DispatchQueue::Block>>
      entries_;
};

}  // namespace

struct DispatchQueue::State : std::enable_shared_from_this<DispatchQueue::State> {
  struct Item {
    Block block;
    bool barrier = false;
    std::shared_ptr<SyncGate> gate;
  };

  std::string label;
  bool serial = true;
  bool manual = false;
  std::mutex m;
  std::deque<Item> pending;
  std::size_t running = 0;
  bool barrierRunning = false;
  // A manual queue: blocks arrived (for runMain), and whether a drain was
  // asked of the wakeup since the last block was taken.
  std::condition_variable arrived;
  bool drainAsked = false;
  // Taken before m, never while m is held.
  std::mutex wakeupM;
  std::function<void()> wakeup;

  // Starts what may start now. Called with m held.
  void schedule() {
    if (manual) return;
    while (!pending.empty() && !barrierRunning) {
      Item& front = pending.front();
      bool exclusive = serial || front.barrier;
      if (exclusive && running > 0) break;
      Item item = std::move(front);
      pending.pop_front();
      if (exclusive)
        barrierRunning = true;
      else
        ++running;
      if (item.gate) {
        std::lock_guard g(item.gate->m);
        item.gate->go = true;
        item.gate->cv.notify_one();
        continue;
      }
      WorkerPool::shared().submit(
          [self = shared_from_this(), block = std::move(item.block), exclusive]() mutable {
            {
              CurrentScope scope(self.get(), &self->label);
              block();
              block = nullptr;
            }
            self->finished(exclusive);
          });
    }
  }

  void finished(bool exclusive) {
    std::lock_guard lock(m);
    if (exclusive)
      barrierRunning = false;
    else
      --running;
    schedule();
  }

  void submit(Item item) {
    bool askForDrain = false;
    {
      std::lock_guard lock(m);
      pending.push_back(std::move(item));
      if (manual) {
        arrived.notify_all();
        askForDrain = !std::exchange(drainAsked, true);
      }
      schedule();
    }
    if (askForDrain) {
      std::lock_guard hook(wakeupM);
      if (wakeup) wakeup();
    }
  }

  // A manual queue's next block, run on the calling thread; false when none
  // waits.
  bool runNext() {
    Item item;
    {
      std::lock_guard lock(m);
      drainAsked = false;
      if (pending.empty()) return false;
      item = std::move(pending.front());
      pending.pop_front();
    }
    if (item.gate) {
      std::unique_lock g(item.gate->m);
      item.gate->go = true;
      item.gate->cv.notify_one();
      item.gate->cv.wait(g, [&] { return item.gate->done; });
      return true;
    }
    CurrentScope scope(this, &label);
    item.block();
    return true;
  }
};

DispatchQueue::DispatchQueue(std::string label, Kind kind, bool manual)
    : label_(std::move(label)), kind_(kind), state_(std::make_shared<State>()) {
  state_->label = label_;
  state_->serial = kind == Kind::Serial;
  state_->manual = manual;
}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::makeSerial(std::string label) {
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(label), Kind::Serial, false));
}

std::shared_ptr<DispatchQueue> DispatchQueue::makeConcurrent(std::string label) {
  return std::shared_ptr<DispatchQueue>(
      new DispatchQueue(std::move(label), Kind::Concurrent, false));
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(QoS qos) {
  static const std::shared_ptr<DispatchQueue> queues[] = {
      makeConcurrent("global.background"), makeConcurrent("global.utility"),
      makeConcurrent("global.default"), makeConcurrent("global.userInitiated"),
      makeConcurrent("global.userInteractive")};
  return queues[static_cast<int>(qos)];
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  static const std::shared_ptr<DispatchQueue> q(
      new DispatchQueue("com.apple.main-thread", Kind::Serial, true));
  return q;
}

std::size_t DispatchQueue::drainMain() {
  const auto q = main();
  auto& st = *q->state_;
  std::size_t ran = 0;
  while (st.runNext()) ++ran;
  return ran;
}

void DispatchQueue::runMain(const std::function<bool()>& done) {
  const auto q = main();
  auto& st = *q->state_;
  while (!done()) {
    if (st.runNext()) continue;
    std::unique_lock lock(st.m);
    st.arrived.wait(lock, [&] { return !st.pending.empty(); });
  }
}

void DispatchQueue::setMainQueueWakeup(std::function<void()> wakeup) {
  const auto q = main();
  auto& st = *q->state_;
  std::lock_guard hook(st.wakeupM);
  st.wakeup = std::move(wakeup);
  if (!st.wakeup) return;
  bool waiting = false;
  {
    std::lock_guard lock(st.m);
    waiting = !st.pending.empty();
    if (waiting) st.drainAsked = true;
  }
  if (waiting) st.wakeup();
}

bool DispatchQueue::runMainUntil(const std::function<bool()>& pred,
                                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drainMain();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool DispatchQueue::isMainThread() {
  return ::gettid() == ::getpid() || main()->isCurrent();
}

void DispatchQueue::submit(Block block, bool barrier) {
  state_->submit(State::Item{std::move(block), barrier, nullptr});
}

void DispatchQueue::async(Block block) {
  submit(std::move(block), false);
}

void DispatchQueue::asyncBarrier(Block block) {
  submit(std::move(block), true);
}

void DispatchQueue::asyncAfter(std::chrono::steady_clock::duration delay, Block block) {
  // A delay past the clock's range means never, not a wrapped-around time.
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto when = delay > Clock::time_point::max() - now ? Clock::time_point::max() : now + delay;
  Timer::shared().schedule(when, shared_from_this(), std::move(block));
}

void DispatchQueue::runSync(const Block& block, bool barrier) {
  if (isCurrent()) {
    assert(!"dispatch sync onto the current queue would deadlock");
    block();
    return;
  }
  auto gate = std::make_shared<SyncGate>();
  bool exclusive = state_->serial || barrier;
  state_->submit(State::Item{nullptr, barrier, gate});
  {
    std::unique_lock g(gate->m);
    if (!gate->go) {
      // Only a real wait hands this worker's own queued job to another.
      g.unlock();
      WorkerPool::shared().aboutToWait();
      g.lock();
      gate->cv.wait(g, [&] { return gate->go; });
    }
  }
  {
    CurrentScope scope(state_.get(), &state_->label);
    block();
  }
  if (state_->manual) {
    std::lock_guard g(gate->m);
    gate->done = true;
    gate->cv.notify_one();
  } else {
    state_->finished(exclusive);
  }
}

void DispatchQueue::sync(const Block& block) {
  runSync(block, false);
}

void DispatchQueue::syncBarrier(const Block& block) {
  runSync(block, true);
}

void DispatchQueue::aboutToWait() {
  WorkerPool::shared().aboutToWait();
}

bool DispatchQueue::isCurrent() const {
  for (const void* q : tCurrentQueues)
    if (q == state_.get()) return true;
  return false;
}

std::string DispatchQueue::currentLabel() {
  return tCurrentLabels.empty() ? std::string() : *tCurrentLabels.back();
}

void DispatchSemaphore::signal() {
  std::lock_guard lock(m_);
  ++value_;
  cv_.notify_one();
}

void DispatchSemaphore::wait() {
  std::unique_lock lock(m_);
  if (value_ <= 0) {
    lock.unlock();
    DispatchQueue::aboutToWait();
    lock.lock();
  }
  cv_.wait(lock, [&] { return value_ > 0; });
  --value_;
}

bool DispatchSemaphore::waitFor(std::chrono::steady_clock::duration timeout) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // A timeout past the clock's range waits for ever, not until a wrapped time.
  return waitUntil(timeout > Clock::time_point::max() - now ? Clock::time_point::max()
                                                            : now + timeout);
}

bool DispatchSemaphore::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_);
  if (value_ <= 0) {
    lock.unlock();
    DispatchQueue::aboutToWait();
    lock.lock();
  }
  if (!cv_.wait_until(lock, deadline, [&] { return value_ > 0; })) return false;
  --value_;
  return true;
}

void DispatchGroup::enter() {
  std::lock_guard lock(m_);
  ++count_;
}

void DispatchGroup::leave() {
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, DispatchQueue::Block>> fire;
  {
    std::lock_guard lock(m_);
    assert(count_ > 0);
    if (--count_ == 0) {
      fire.swap(notify_);
      cv_.notify_all();
    }
  }
  for (auto& [q, b] : fire) q->async(std::move(b));
}

void DispatchGroup::wait() {
  DispatchQueue::aboutToWait();
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool DispatchGroup::waitFor(std::chrono::steady_clock::duration timeout) {
  DispatchQueue::aboutToWait();
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

void DispatchGroup::notify(const std::shared_ptr<DispatchQueue>& queue,
                           DispatchQueue::Block block) {
  {
    std::lock_guard lock(m_);
    if (count_ > 0) {
      notify_.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

}  // namespace OrvantaPlatform
