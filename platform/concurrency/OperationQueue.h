#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/concurrency/Operation.h"

namespace OrvantaPlatform {

// Runs operations on the worker threads of a global dispatch queue of its
// quality of service; start() is always called on such a worker, never on the
// thread that adds the operation.
//
// An operation starts once it reports ready and a slot is free: at most
// maxConcurrentOperationCount operations are started and not yet finished (an
// asynchronous one holds its slot until it announces finished, not until
// start() returns). Among ready operations the higher queue priority starts
// first, and within a priority the one added first. An operation's readiness
// and priority are looked at when it is added and whenever it announces
// "isReady" or "queuePriority" (a dependency that finishes announces "isReady"
// on its dependents); readiness that a subclass gains without announcing it
// goes unnoticed until its next announcement. Ready operations are kept apart
// from waiting ones, so an add, a finish or a change costs the same however
// many operations the queue holds.
//
// Releasing the queue neither cancels nor drops its operations: they still
// run to their end.
class OperationQueue {
 public:
  static constexpr long kDefaultMaxConcurrentOperationCount = -1;  // no limit

  explicit OperationQueue(std::string name = {});
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  std::string name() const;
  void setName(std::string name);
  long maxConcurrentOperationCount() const;
  void setMaxConcurrentOperationCount(long count);
  DispatchQueue::QoS qualityOfService() const;
  void setQualityOfService(DispatchQueue::QoS qos);
  // A suspended queue starts nothing new; running operations go on.
  bool isSuspended() const;
  void setSuspended(bool suspended);

  // An operation that is finished, executing or already in a queue is not
  // added (a line is logged).
  void addOperation(const OperationPtr& operation);
  void addOperations(const std::vector<OperationPtr>& operations, bool waitUntilFinished);
  std::shared_ptr<BlockOperation> addOperation(std::function<void()> block);

  // The operations not yet finished, in the order they were added.
  std::vector<OperationPtr> operations() const;
  std::size_t operationCount() const;
  void cancelAllOperations();
  void waitUntilAllOperationsAreFinished();
  bool waitUntilAllOperationsAreFinished(std::chrono::steady_clock::duration timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace OrvantaPlatform
