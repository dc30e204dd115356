#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace OrvantaPlatform {

class OperationQueue;

// A unit of work run by an OperationQueue (or by calling start()).
//
// Its observable properties are announced by key: "isReady", "isExecuting",
// "isFinished", "isCancelled", "queuePriority", and any key a subclass announces. Each change
// sends a will-change notice before and a did-change notice after it, to every
// observer, synchronously on the thread that makes the change.
//
// The base class is synchronous: start() runs main() and finishes. An
// asynchronous subclass overrides start() and the isExecuting/isFinished
// accessors, keeps its own state and announces each change with
// willChangeValue()/didChangeValue(); the operation counts as finished when a
// did-change notice for "isFinished" arrives while isFinished() is true.
//
// Readiness: an operation is ready when it is cancelled or when every
// dependency has finished. A finishing dependency announces "isReady" on each
// of its dependents, and so do addDependency, removeDependency and cancel.
//
// Once finished, the completion block runs once on a global dispatch queue and
// is then cleared; the operation is kept alive until it has run. Waits
// (waitUntilFinished) do not wait for it.
class Operation : public std::enable_shared_from_this<Operation> {
 public:
  enum class QueuePriority : int { VeryLow = -8, Low = -4, Normal = 0, High = 4, VeryHigh = 8 };
  enum class Change { Will, Did };
  using Observer = std::function<void(Operation& operation, const std::string& key, Change change)>;
  using ObserverToken = std::uint64_t;

  static constexpr const char* kIsReady = "isReady";
  static constexpr const char* kIsExecuting = "isExecuting";
  static constexpr const char* kIsFinished = "isFinished";
  static constexpr const char* kIsCancelled = "isCancelled";
  static constexpr const char* kQueuePriority = "queuePriority";

  Operation();
  virtual ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Base: unless cancelled, announces executing, runs main(), then announces
  // finished. A second call does nothing.
  virtual void start();
  virtual void main();
  // Marks the operation cancelled (once) and announces "isCancelled" and
  // "isReady". Work already running is not stopped by the base class.
  virtual void cancel();

  virtual bool isReady() const;
  virtual bool isExecuting() const;
  virtual bool isFinished() const;
  virtual bool isAsynchronous() const;
  bool isCancelled() const;

  // Dependencies are held strongly; the dependency holds its dependents weakly.
  void addDependency(const std::shared_ptr<Operation>& operation);
  void removeDependency(const std::shared_ptr<Operation>& operation);
  std::vector<std::shared_ptr<Operation>> dependencies() const;

  void setCompletionBlock(std::function<void()> block);
  std::function<void()> completionBlock() const;

  QueuePriority queuePriority() const;
  // Announces "queuePriority".
  void setQueuePriority(QueuePriority priority);
  std::string name() const;
  void setName(std::string name);

  // Blocks until the operation has finished (the "isFinished" did-change).
  void waitUntilFinished();
  bool waitUntilFinished(std::chrono::steady_clock::duration timeout);

  // The observer receives every notice of every key. A notice already being
  // delivered on another thread may still reach an observer just removed.
  ObserverToken addObserver(Observer observer);
  void removeObserver(ObserverToken token);

 protected:
  void willChangeValue(const std::string& key);
  void didChangeValue(const std::string& key);

 private:
  friend class OperationQueue;

  void notify(const std::string& key, Change change);
  void handleFinished();
  void announceReadinessChange();

  mutable std::mutex m_;
  std::condition_variable finishedCv_;
  std::vector<std::shared_ptr<Operation>> dependencies_;
  std::vector<std::weak_ptr<Operation>> dependents_;
  std::vector<std::pair<ObserverToken, std::shared_ptr<const Observer>>> observers_;
  ObserverToken nextToken_ = 1;
  std::function<void()> completionBlock_;
  QueuePriority priority_ = QueuePriority::Normal;
  std::string name_;
  bool finishHandled_ = false;
  bool cancelClaimed_ = false;
  bool startClaimed_ = false;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
  // Set while the operation belongs to a queue, so it joins only one.
  std::atomic<bool> enqueued_{false};
};

using OperationPtr = std::shared_ptr<Operation>;

// Runs one block as its main().
class BlockOperation : public Operation {
 public:
  explicit BlockOperation(std::function<void()> block);
  static std::shared_ptr<BlockOperation> make(std::function<void()> block);
  void main() override;

 private:
  std::function<void()> block_;
};

}  // namespace OrvantaPlatform
