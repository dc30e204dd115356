#include "platform/concurrency/OperationQueue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/system/SystemLog.h"

namespace OrvantaPlatform {

struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
  struct Entry {
    OperationPtr operation;
    std::uint64_t sequence = 0;
    Operation::ObserverToken token = 0;
    bool started = false;
  };

  mutable std::mutex m;
  std::condition_variable emptied;
  std::string name;
  long maxConcurrent = kDefaultMaxConcurrentOperationCount;
  DispatchQueue::QoS qos = DispatchQueue::QoS::Default;
  bool suspended = false;
  std::vector<Entry> entries;  // in the order added
  std::uint64_t nextSequence = 0;
  std::size_t inFlight = 0;  // started and not yet finished
  // Keeps the state alive while it has operations, after the queue is gone.
  std::shared_ptr<State> keepAlive;

  void add(const OperationPtr& operation) {
    if (!operation) return;
    bool expected = false;
    if (operation->isFinished() || operation->isExecuting() ||
        !operation->enqueued_.compare_exchange_strong(expected, true)) {
      SystemLog::plain(
          "OperationQueue: an operation that is finished, executing or already "
          "queued cannot be added");
      return;
    }
    std::weak_ptr<State> weak = weak_from_this();
    auto token = operation->addObserver(
        [weak](Operation& op, const std::string& key, Operation::Change change) {
          if (change != Operation::Change::Did) return;
          auto self = weak.lock();
          if (!self) return;
          if (key == Operation::kIsFinished) {
            if (op.isFinished()) self->finished(op);
          } else if (key == Operation::kIsReady) {
            self->schedule();
          }
        });
    {
      std::lock_guard lock(m);
      entries.push_back(Entry{operation, nextSequence++, token, false});
      keepAlive = shared_from_this();
    }
    // It may have finished before the observer was in place.
    if (operation->isFinished()) finished(*operation);
    schedule();
  }

  void finished(Operation& op) {
    OperationPtr operation;
    Operation::ObserverToken token = 0;
    std::shared_ptr<State> last;
    {
      std::lock_guard lock(m);
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& e) { return e.operation.get() == &op; });
      if (it == entries.end()) return;
      operation = std::move(it->operation);
      token = it->token;
      if (it->started) --inFlight;
      entries.erase(it);
      if (entries.empty()) {
        emptied.notify_all();
        last = std::move(keepAlive);
      }
    }
    operation->removeObserver(token);
    operation->enqueued_ = false;
    schedule();
  }

  // Starts what may start now, best first.
  void schedule() {
    std::vector<OperationPtr> toStart;
    DispatchQueue::QoS runQoS;
    {
      std::lock_guard lock(m);
      runQoS = qos;
      if (suspended) return;
      while (maxConcurrent < 0 || inFlight < static_cast<std::size_t>(maxConcurrent)) {
        Entry* best = nullptr;
        int bestPriority = 0;
        for (auto& entry : entries) {
          if (entry.started || !entry.operation->isReady()) continue;
          int priority = static_cast<int>(entry.operation->queuePriority());
          if (!best || priority > bestPriority) {
            best = &entry;
            bestPriority = priority;
          }
        }
        if (!best) break;
        best->started = true;
        ++inFlight;
        toStart.push_back(best->operation);
      }
    }
    for (auto& operation : toStart) {
      DispatchQueue::global(runQoS)->async([operation] {
        // It may have finished meanwhile (for example cancelled by a subclass).
        if (!operation->isFinished()) operation->start();
      });
    }
  }
};

OperationQueue::OperationQueue(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
}

OperationQueue::~OperationQueue() = default;

std::string OperationQueue::name() const {
  std::lock_guard lock(state_->m);
  return state_->name;
}

void OperationQueue::setName(std::string name) {
  std::lock_guard lock(state_->m);
  state_->name = std::move(name);
}

long OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard lock(state_->m);
  return state_->maxConcurrent;
}

void OperationQueue::setMaxConcurrentOperationCount(long count) {
  {
    std::lock_guard lock(state_->m);
    state_->maxConcurrent = count < 0 ? kDefaultMaxConcurrentOperationCount : count;
  }
  state_->schedule();
}

DispatchQueue::QoS OperationQueue::qualityOfService() const {
  std::lock_guard lock(state_->m);
  return state_->qos;
}

void OperationQueue::setQualityOfService(DispatchQueue::QoS qos) {
  std::lock_guard lock(state_->m);
  state_->qos = qos;
}

bool OperationQueue::isSuspended() const {
  std::lock_guard lock(state_->m);
  return state_->suspended;
}

void OperationQueue::setSuspended(bool suspended) {
  {
    std::lock_guard lock(state_->m);
    state_->suspended = suspended;
  }
  if (!suspended) state_->schedule();
}

void OperationQueue::addOperation(const OperationPtr& operation) {
  state_->add(operation);
}

void OperationQueue::addOperations(const std::vector<OperationPtr>& operations,
                                   bool waitUntilFinished) {
  for (const auto& operation : operations) state_->add(operation);
  if (!waitUntilFinished) return;
  for (const auto& operation : operations)
    if (operation) operation->waitUntilFinished();
}

std::shared_ptr<BlockOperation> OperationQueue::addOperation(std::function<void()> block) {
  auto operation = BlockOperation::make(std::move(block));
  state_->add(operation);
  return operation;
}

std::vector<OperationPtr> OperationQueue::operations() const {
  std::lock_guard lock(state_->m);
  std::vector<OperationPtr> out;
  out.reserve(state_->entries.size());
  for (const auto& entry : state_->entries) out.push_back(entry.operation);
  return out;
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard lock(state_->m);
  return state_->entries.size();
}

void OperationQueue::cancelAllOperations() {
  for (const auto& operation : operations()) operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock lock(state_->m);
  state_->emptied.wait(lock, [&] { return state_->entries.empty(); });
}

bool OperationQueue::waitUntilAllOperationsAreFinished(
    std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(state_->m);
  return state_->emptied.wait_for(lock, timeout, [&] { return state_->entries.empty(); });
}

}  // namespace OrvantaPlatform
