/*
 * Implements an operation that moves through ready, executing and finished and announces each
 * change under the matching key. start() runs the cancel checks and the optional blocks, then
 * enters executing and calls main(). Finishing is a separate step: finish() may come from another
 * thread, and a claim taken under the mutex lets one caller make the change. The mutex also guards
 * the state and the stored blocks, and is released before a block is called.
 */
#include "orvanta/foundation/networking/AsynchronousOperation.h"

#include <utility>

namespace OrvantaNetworking {

const char* AsynchronousOperation::keyPath(OperationState state) {
  switch (state) {
    case OperationState::ready:
      return kIsReady;
    case OperationState::executing:
      return kIsExecuting;
    case OperationState::finished:
      return kIsFinished;
  }
  // Reached only by a value outside the three enumerators.
  return kIsReady;
}

AsynchronousOperation::AsynchronousOperation() : shouldStartMainBlock_([] { return true; }) {}

AsynchronousOperation::OperationState AsynchronousOperation::state() const {
  std::lock_guard lock(m_);
  return state_;
}

void AsynchronousOperation::setState(OperationState state) {
  const std::string newKey = keyPath(state);
  const std::string oldKey = keyPath(this->state());
  // Both keys change in one move: from ready to executing, isReady and isExecuting are announced.
  // The calls are made without m_ held, so code they reach can call state(), which locks it.
  willChangeValue(newKey);
  willChangeValue(oldKey);
  {
    std::lock_guard lock(m_);
    state_ = state;
    finishClaimed_ = state == OperationState::finished;
  }
  didChangeValue(oldKey);
  didChangeValue(newKey);
}

// Tests and sets the claim in one locked step. The flag covers the time between a claim and the
// state change, when state_ does not yet say finished.
bool AsynchronousOperation::claimFinish() {
  std::lock_guard lock(m_);
  if (finishClaimed_ || state_ == OperationState::finished) return false;
  finishClaimed_ = true;
  return true;
}

bool AsynchronousOperation::finish() {
  if (!claimFinish()) return false;
  setState(OperationState::finished);
  return true;
}

bool AsynchronousOperation::delayOperationStart() const {
  return delayOperationStart_;
}

void AsynchronousOperation::setDelayOperationStart(bool delay) {
  delayOperationStart_ = delay;
}

// Returns a copy, so start() can run the block without holding m_.
std::function<bool()> AsynchronousOperation::shouldStartMainBlock() const {
  std::lock_guard lock(m_);
  return shouldStartMainBlock_;
}

void AsynchronousOperation::setShouldStartMainBlock(std::function<bool()> block) {
  std::lock_guard lock(m_);
  shouldStartMainBlock_ = std::move(block);
}

std::function<void()> AsynchronousOperation::beforeStartingMainBlock() const {
  std::lock_guard lock(m_);
  return beforeStartingMainBlock_;
}

void AsynchronousOperation::setBeforeStartingMainBlock(std::function<void()> block) {
  std::lock_guard lock(m_);
  beforeStartingMainBlock_ = std::move(block);
}

bool AsynchronousOperation::isReady() const {
  return Operation::isReady() && state() == OperationState::ready && !delayOperationStart_;
}

bool AsynchronousOperation::isExecuting() const {
  return state() == OperationState::executing;
}

bool AsynchronousOperation::isFinished() const {
  return state() == OperationState::finished;
}

void AsynchronousOperation::start() {
  for (const auto& dependency : dependencies()) {
    if (dependency->isCancelled()) {
      // A cancelled dependency cancels this operation too. It still finishes, so that whoever
      // waits for isFinished is not left waiting.
      cancel();
      finish();
      return;
    }
  }
  if (isCancelled()) {
    finish();
    return;
  }
  auto shouldStart = shouldStartMainBlock();
  // An empty block counts as consent.
  if (shouldStart && !shouldStart()) {
    cancel();
    finish();
    return;
  }
  if (auto before = beforeStartingMainBlock()) before();
  setState(OperationState::executing);
  // A cancel that arrived after the checks above found the state not yet
  // executing and so left finishing to this thread.
  if (isCancelled()) {
    finish();
    return;
  }
  // Nothing here calls finish() after main(), so work begun there can go on after start() returns
  // and ends with its own finish() call.
  main();
}

void AsynchronousOperation::main() {}

void AsynchronousOperation::cancel() {
  Operation::cancel();
}

}  // namespace OrvantaNetworking
