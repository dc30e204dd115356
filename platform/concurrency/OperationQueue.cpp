/*
 * Public methods forward to a shared State, whose mutex guards the queue's settings and its table
 * of operations. An observer on each operation reports changes of readiness, priority and
 * completion, which move the operation's entry between Waiting, Ready and Started or remove it. A
 * change that may let something start ends in schedule(), which picks operations under the lock
 * and hands them to a global dispatch queue after releasing it. Since m is not recursive,
 * schedule() must be called without it.
 */
#include "orvanta/platform/concurrency/OperationQueue.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaPlatform {

// Owned through a shared_ptr because it can outlive the queue: observers refer to it weakly, and
// keepAlive holds it while entries remain.
struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
  enum class Stage { Waiting, Ready, Started };
  struct Entry {
    OperationPtr operation;
    Operation::ObserverToken token = 0;
    Stage stage = Stage::Waiting;
    int priority = 0;  // the priority it is filed under while Ready
  };
  // Best first: the higher priority, then the one added first.
  using ReadyKey = std::pair<int, std::uint64_t>;  // (-priority, sequence)

  mutable std::mutex m;
  std::condition_variable emptied;
  std::string name;
  long maxConcurrent = kDefaultMaxConcurrentOperationCount;
  DispatchQueue::QoS qos = DispatchQueue::QoS::Default;
  bool suspended = false;
  std::map<std::uint64_t, Entry> entries;  // by sequence: the order added
  // Lets an observer, which is given only the operation, find its entry. A missing key means the
  // operation was never filed or has already been taken out, and callers then do nothing.
  std::unordered_map<const Operation*, std::uint64_t> sequences;
  // The entries that reported ready and have not started. Only an entry whose
  // readiness or priority was announced is looked at again, so each change
  // costs the same however many operations wait.
  std::set<ReadyKey> ready;
  std::uint64_t nextSequence = 0;
  std::size_t inFlight = 0;  // started and not yet finished
  // Keeps the state alive while it has operations, after the queue is gone.
  std::shared_ptr<State> keepAlive;

  void add(const OperationPtr& operation) {
    if (!operation) return;
    bool expected = false;
    // The exchange comes last, so enqueued_ is claimed only by an operation that passed the other
    // checks. If two queues add the same operation at once, one exchange succeeds and the other
    // add is refused. finished() clears the flag.
    if (operation->isFinished() || operation->isExecuting() ||
        !operation->enqueued_.compare_exchange_strong(expected, true)) {
      SystemLog::plain(
          "OperationQueue: an operation that is finished, executing or already "
          "queued cannot be added");
      return;
    }
    // The entry holds the operation, so an observer with a strong reference would tie the state
    // and its operations together in a cycle.
    std::weak_ptr<State> weak = weak_from_this();
    auto token = operation->addObserver(
        [weak](Operation& op, const std::string& key, Operation::Change change) {
          if (change != Operation::Change::Did) return;
          if (key != Operation::kIsFinished && key != Operation::kIsReady &&
              key != Operation::kQueuePriority)
            return;
          auto self = weak.lock();
          if (!self) return;
          if (key == Operation::kIsFinished) {
            if (op.isFinished()) self->finished(op);
          } else {
            self->reconsider(op);
          }
        });
    {
      // The observer is in place before the entry exists. A change announced in between finds no
      // sequence and is ignored, but file() reads the current readiness and priority here, and the
      // check after this block catches a finish.
      std::lock_guard lock(m);
      const std::uint64_t sequence = nextSequence++;
      auto& entry = entries[sequence];
      entry.operation = operation;
      entry.token = token;
      sequences.emplace(operation.get(), sequence);
      file(sequence, entry);
      // A deliberate cycle from the state to itself, broken by finished() when the last entry
      // goes.
      keepAlive = shared_from_this();
    }
    // It may have finished before the observer was in place.
    if (operation->isFinished()) finished(*operation);
    schedule();
  }

  // Files a waiting or ready entry by what its operation reports now. With m
  // held.
  void file(std::uint64_t sequence, Entry& entry) {
    // A started entry is never filed again, so a late announcement cannot start it twice. The
    // operation's getters run with m held and must not call back into this queue.
    if (entry.stage == Stage::Started) return;
    const bool isReady = entry.operation->isReady();
    const int priority = static_cast<int>(entry.operation->queuePriority());
    if (entry.stage == Stage::Ready) {
      if (isReady && priority == entry.priority) return;
      // The key has to be rebuilt from the priority it was filed under, not the new one. If
      // sequence 7 goes from priority 0 to 4, {0, 7} is erased and {-4, 7} inserted, which sorts
      // ahead of lower priorities.
      ready.erase(ReadyKey{-entry.priority, sequence});
      entry.stage = Stage::Waiting;
    }
    if (!isReady) return;
    entry.priority = priority;
    entry.stage = Stage::Ready;
    ready.insert(ReadyKey{-priority, sequence});
  }

  void reconsider(Operation& op) {
    {
      std::lock_guard lock(m);
      auto found = sequences.find(&op);
      if (found == sequences.end()) return;
      file(found->second, entries.at(found->second));
    }
    schedule();
  }

  // May be called twice for one operation, by the observer and by add(). The first call removes
  // the sequence and the second returns early, so the slot is released once.
  void finished(Operation& op) {
    OperationPtr operation;
    Operation::ObserverToken token = 0;
    // Declared before the lock so that it is destroyed after it: dropping the last reference
    // inside the block would destroy m while it is held.
    std::shared_ptr<State> last;
    {
      std::lock_guard lock(m);
      auto found = sequences.find(&op);
      if (found == sequences.end()) return;
      const std::uint64_t sequence = found->second;
      sequences.erase(found);
      auto it = entries.find(sequence);
      Entry& entry = it->second;
      // An operation can finish without having been started here. Its key must go too, or
      // schedule() would look up an entry that no longer exists. Only a started entry gives back a
      // slot.
      if (entry.stage == Stage::Ready) ready.erase(ReadyKey{-entry.priority, sequence});
      if (entry.stage == Stage::Started) --inFlight;
      operation = std::move(entry.operation);
      token = entry.token;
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
    // Collected under the lock and dispatched after it, so no dispatch call is made while m is
    // held.
    std::vector<OperationPtr> toStart;
    DispatchQueue::QoS runQoS;
    {
      std::lock_guard lock(m);
      runQoS = qos;
      if (suspended) return;
      // A negative limit means no limit and zero starts nothing. With a limit of 2, one operation
      // in flight and three ready, one pass starts just the best of the three.
      while (!ready.empty() &&
             (maxConcurrent < 0 || inFlight < static_cast<std::size_t>(maxConcurrent))) {
        const std::uint64_t sequence = ready.begin()->second;
        ready.erase(ready.begin());
        Entry& entry = entries.at(sequence);
        // Readiness a subclass withdrew without announcing it.
        if (!entry.operation->isReady()) {
          // It leaves the ready set but keeps its entry, so a later announcement can file it
          // again.
          entry.stage = Stage::Waiting;
          continue;
        }
        // Marked and counted before the lock is released, so a concurrent schedule() neither picks
        // it again nor exceeds the limit.
        entry.stage = Stage::Started;
        ++inFlight;
        toStart.push_back(entry.operation);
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

// Lowering the limit stops nothing already started: going from 4 to 2 with four in flight, the
// next start waits until only one is left. Raising it may open slots, hence the schedule() call.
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

// Affects operations picked by later schedule() passes; those already dispatched keep the old
// quality of service.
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

// Null entries are skipped. The wait covers the listed operations only, including one that add()
// refused, and not others in the queue.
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
  for (const auto& [sequence, entry] : state_->entries) out.push_back(entry.operation);
  return out;
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard lock(state_->m);
  return state_->entries.size();
}

// Works on a copy of the list, so m is free when cancel() announces changes that lead back into
// reconsider() or finished(). Operations added after the copy are not cancelled.
void OperationQueue::cancelAllOperations() {
  for (const auto& operation : operations()) operation->cancel();
}

// Returns at once when the queue is empty. Operations added during the wait prolong it, and a
// suspended queue with unstarted entries keeps the caller waiting.
void OperationQueue::waitUntilAllOperationsAreFinished() {
  DispatchQueue::aboutToWait();
  std::unique_lock lock(state_->m);
  state_->emptied.wait(lock, [&] { return state_->entries.empty(); });
}

// False when entries are still left as the timeout runs out.
bool OperationQueue::waitUntilAllOperationsAreFinished(
    std::chrono::steady_clock::duration timeout) {
  DispatchQueue::aboutToWait();
  std::unique_lock lock(state_->m);
  return state_->emptied.wait_for(lock, timeout, [&] { return state_->entries.empty(); });
}

}  // namespace OrvantaPlatform
