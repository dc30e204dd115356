#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "orvanta/platform/concurrency/Operation.h"

namespace OrvantaNetworking {

// Base of every network operation: work that ends later, usually on another
// thread. The operation reports ready, executing and finished from its own
// `state`; every write of `state` is announced (see setState).
//
// Subclasses put their work into main() and finish when it has ended, and
// override cancel() to call this cancel() first and then, when the state is
// executing, stop their work and finish.
class AsynchronousOperation : public OrvantaPlatform::Operation {
 public:
  enum class OperationState { ready, executing, finished };

  // "isReady", "isExecuting", "isFinished".
  static const char* keyPath(OperationState state);

  AsynchronousOperation();

  OperationState state() const;
  // Sends will-change for the new state's key, then for the old state's key,
  // stores the state, then did-change for the old key and for the new key.
  // Writing the same state announces its key twice on each side. A write
  // other than finished also makes a later finish() effective again.
  void setState(OperationState state);

  // Moves the state to finished once per run: false, and nothing announced,
  // when the operation has finished or is being finished already (so a late
  // completion after a cancel changes nothing).
  bool finish();

  // While true the operation does not report itself ready. Clearing it sends
  // no readiness notice.
  bool delayOperationStart() const;
  void setDelayOperationStart(bool delay);

  // Asked by start() whether the work may begin; returns true by default.
  std::function<bool()> shouldStartMainBlock() const;
  void setShouldStartMainBlock(std::function<bool()> block);
  // Run by start() right before the state becomes executing.
  std::function<void()> beforeStartingMainBlock() const;
  void setBeforeStartingMainBlock(std::function<void()> block);

  bool isAsynchronous() const override { return true; }
  bool isReady() const override;
  bool isExecuting() const override;
  bool isFinished() const override;

  // 1. A cancelled dependency: cancel() this operation and finish.
  // 2. This operation cancelled: finish.
  // 3. shouldStartMainBlock refuses: cancel() and finish.
  // 4. beforeStartingMainBlock, 5. state executing, 6. main().
  // A cancel that lands between the checks and step 5 finishes the operation
  // instead of running main(), so it is never lost.
  void start() override;
  // Does nothing; the operation stays executing until a subclass finishes it.
  void main() override;
  // Marks the operation cancelled only.
  void cancel() override;

 protected:
  // Claims this run's finish without announcing it; the caller then writes
  // setState(OperationState::finished). False when already claimed.
  bool claimFinish();

 private:
  mutable std::mutex m_;
  OperationState state_ = OperationState::ready;
  bool finishClaimed_ = false;
  std::atomic<bool> delayOperationStart_{false};
  std::function<bool()> shouldStartMainBlock_;
  std::function<void()> beforeStartingMainBlock_;
};

}  // namespace OrvantaNetworking
