/*
 * Carries an operation from start to finish and announces its state changes by key to observers.
 * Flags change between a will and a did notice, and the did notice for "isFinished" leads to
 * handleFinished, which wakes waiters, has dependents announce readiness and hands off the
 * completion block. One mutex guards the lists, the claims and the handled mark, while the state
 * flags are atomics. That mutex is not recursive and notify takes it, so it is released before a
 * notice goes out.
 */
#include "orvanta/platform/concurrency/Operation.h"

#include <algorithm>
#include <utility>

#include "orvanta/platform/concurrency/DispatchQueue.h"

namespace OrvantaPlatform {

Operation::Operation() = default;

Operation::~Operation() = default;

void Operation::start() {
  {
    std::lock_guard lock(m_);
    // Of two threads calling at once, one claims the run and the other returns immediately,
    // possibly before the work is done.
    if (startClaimed_) return;
    startClaimed_ = true;
  }
  // Cancelled work must still finish, or waiters would stay blocked; it skips the executing state
  // and main().
  if (isCancelled()) {
    willChangeValue(kIsFinished);
    finished_ = true;
    didChangeValue(kIsFinished);
    return;
  }
  willChangeValue(kIsExecuting);
  executing_ = true;
  didChangeValue(kIsExecuting);

  main();

  // Both flags change before either did notice, so observers of those notices never see the
  // operation finished yet still executing.
  willChangeValue(kIsExecuting);
  willChangeValue(kIsFinished);
  executing_ = false;
  finished_ = true;
  didChangeValue(kIsExecuting);
  didChangeValue(kIsFinished);
}

void Operation::main() {}

void Operation::cancel() {
  {
    std::lock_guard lock(m_);
    if (cancelClaimed_) return;
    cancelClaimed_ = true;
  }
  willChangeValue(kIsCancelled);
  cancelled_ = true;
  didChangeValue(kIsCancelled);
  // A cancelled operation no longer waits for its dependencies.
  announceReadinessChange();
}

bool Operation::isReady() const {
  if (isCancelled()) return true;
  // dependencies() returns a copy, so the virtual isFinished() calls run without this operation's
  // lock. A dependency that is cancelled but not finished still holds this one back.
  for (const auto& dependency : dependencies())
    if (!dependency->isFinished()) return false;
  return true;
}

bool Operation::isExecuting() const {
  return executing_;
}

bool Operation::isFinished() const {
  return finished_;
}

bool Operation::isAsynchronous() const {
  return false;
}

bool Operation::isCancelled() const {
  return cancelled_;
}

void Operation::addDependency(const std::shared_ptr<Operation>& operation) {
  if (!operation || operation.get() == this) return;
  {
    std::lock_guard lock(m_);
    if (std::find(dependencies_.begin(), dependencies_.end(), operation) != dependencies_.end())
      return;
    dependencies_.push_back(operation);
  }
  {
    // The two locks are taken one after the other, never nested, so operations linking to each
    // other at once cannot deadlock here.
    std::lock_guard lock(operation->m_);
    operation->dependents_.push_back(weak_from_this());
  }
  // Also covers a dependency that finished before this operation was registered with it and so
  // could not notify it.
  announceReadinessChange();
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation) {
  if (!operation) return;
  {
    std::lock_guard lock(m_);
    auto it = std::find(dependencies_.begin(), dependencies_.end(), operation);
    if (it == dependencies_.end()) return;
    dependencies_.erase(it);
  }
  {
    std::lock_guard lock(operation->m_);
    std::erase_if(operation->dependents_, [this](const std::weak_ptr<Operation>& w) {
      auto p = w.lock();
      return !p || p.get() == this;
    });
  }
  announceReadinessChange();
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
  std::lock_guard lock(m_);
  return dependencies_;
}

void Operation::setCompletionBlock(std::function<void()> block) {
  std::lock_guard lock(m_);
  completionBlock_ = std::move(block);
}

std::function<void()> Operation::completionBlock() const {
  std::lock_guard lock(m_);
  return completionBlock_;
}

Operation::QueuePriority Operation::queuePriority() const {
  std::lock_guard lock(m_);
  return priority_;
}

void Operation::setQueuePriority(QueuePriority priority) {
  willChangeValue(kQueuePriority);
  {
    std::lock_guard lock(m_);
    priority_ = priority;
  }
  didChangeValue(kQueuePriority);
}

std::string Operation::name() const {
  std::lock_guard lock(m_);
  return name_;
}

void Operation::setName(std::string name) {
  std::lock_guard lock(m_);
  name_ = std::move(name);
}

void Operation::waitUntilFinished() {
  DispatchQueue::aboutToWait();
  std::unique_lock lock(m_);
  // Waits on the handled mark rather than finished_, so subclasses that keep their own finished
  // state work too.
  finishedCv_.wait(lock, [&] { return finishHandled_; });
}

bool Operation::waitUntilFinished(std::chrono::steady_clock::duration timeout) {
  DispatchQueue::aboutToWait();
  std::unique_lock lock(m_);
  return finishedCv_.wait_for(lock, timeout, [&] { return finishHandled_; });
}

Operation::ObserverToken Operation::addObserver(Observer observer) {
  std::lock_guard lock(m_);
  ObserverToken token = nextToken_++;
  observers_.emplace_back(token, std::make_shared<const Observer>(std::move(observer)));
  return token;
}

void Operation::removeObserver(ObserverToken token) {
  std::lock_guard lock(m_);
  std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void Operation::willChangeValue(const std::string& key) {
  notify(key, Change::Will);
}

void Operation::didChangeValue(const std::string& key) {
  notify(key, Change::Did);
  // Observers hear of the finish before waiters wake and dependents are told.
  if (key == kIsFinished) handleFinished();
}

void Operation::notify(const std::string& key, Change change) {
  std::vector<std::shared_ptr<const Observer>> observers;
  {
    std::lock_guard lock(m_);
    observers.reserve(observers_.size());
    for (const auto& entry : observers_) observers.push_back(entry.second);
  }
  // Calls a snapshot outside the lock, so an observer may add or remove observers, itself
  // included.
  for (const auto& observer : observers) (*observer)(*this, key, change);
}

// Runs once per finish: an operation that is set back to unfinished (a retry)
// can finish again, but a finish announced twice is handled once.
void Operation::handleFinished() {
  bool finished = isFinished();
  std::vector<std::shared_ptr<Operation>> dependents;
  std::function<void()> completion;
  {
    std::lock_guard lock(m_);
    if (!finished) {
      // Rearms for a retry: finish, unfinished, finish is handled twice, while finish, finish is
      // handled once.
      finishHandled_ = false;
      return;
    }
    if (finishHandled_) return;
    finishHandled_ = true;
    for (const auto& weak : dependents_)
      if (auto dependent = weak.lock()) dependents.push_back(std::move(dependent));
    // Taking the block out means a second finish runs one only if it was set again.
    completion = std::move(completionBlock_);
    completionBlock_ = nullptr;
  }
  finishedCv_.notify_all();
  for (const auto& dependent : dependents) dependent->announceReadinessChange();
  // The operation lives until its completion block has run, so that the
  // block may still reach it through a weak reference.
  if (completion)
    DispatchQueue::global()->async(
        [completion = std::move(completion), keep = weak_from_this().lock()] { completion(); });
}

void Operation::announceReadinessChange() {
  // Sent even when the value stays the same: with two dependencies, the first to finish triggers
  // this while isReady() is still false, so observers must ask again.
  willChangeValue(kIsReady);
  didChangeValue(kIsReady);
}

BlockOperation::BlockOperation(std::function<void()> block) : block_(std::move(block)) {}

std::shared_ptr<BlockOperation> BlockOperation::make(std::function<void()> block) {
  return std::make_shared<BlockOperation>(std::move(block));
}

void BlockOperation::main() {
  // Calling an empty std::function would throw; without a block the operation simply finishes.
  if (block_) block_();
}

}  // namespace OrvantaPlatform
