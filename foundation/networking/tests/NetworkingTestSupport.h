/*
 * Provides operations whose running and finishing a test can steer and count. With finishWhenRun
 * set, main() ends the operation itself; otherwise it stays executing until complete() or cancel()
 * finishes it. Reading the conditions first calls a hook, which lets a test act at that exact
 * moment.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "orvanta/foundation/networking/AsynchronousOperation.h"
#include "orvanta/foundation/networking/NetworkOperationBase.h"
#include "orvanta/foundation/networking/RunnableConditions.h"

namespace OrvantaNetworkingTesting {

using namespace OrvantaNetworking;

// A network operation of kind "TestOperation" that finishes as soon as it
// runs, or when the test calls complete().
class TestOperation : public AsynchronousOperation, public NetworkOperationBase {
 public:
  static constexpr const char* kKind = "TestOperation";

  explicit TestOperation(AnyHashable info = {},
                         RunnableConditions conditions = RunnableConditions::alwaysRun(),
                         bool finishWhenRun = true)
      : NetworkOperationBase(std::move(info), std::move(conditions)),
        finishWhenRun_(finishWhenRun) {}

  // Atomic because main() and cancel() may run on other threads than the test that reads the
  // counts.
  std::atomic<int> mainCalls{0};
  std::atomic<int> cancelCalls{0};
  // Called from allowedConditions(), on the manager's barrier queue.
  std::function<void()> onConditionsRead;

  std::string identifier() const override { return kKind; }
  RunnableConditions allowedConditions() const override {
    // The hook runs before the base is read, so conditions it sets are already in the value
    // returned by this same call. The std::function has no lock of its own: set it before other
    // threads can read the conditions.
    if (onConditionsRead) onConditionsRead();
    return NetworkOperationBase::allowedConditions();
  }
  void prepareForRetry() override {}

  void main() override {
    // Counted before finish(), so code that reacts to the finish already sees this run.
    ++mainCalls;
    if (finishWhenRun_) finish();
  }
  void cancel() override {
    ++cancelCalls;
    AsynchronousOperation::cancel();
    // Without this, an operation made with finishWhenRun = false would stay executing after main()
    // returned. One that is not executing is not finished by this line.
    if (state() == OperationState::executing) finish();
  }
  void complete() { finish(); }

 private:
  const bool finishWhenRun_;
};

// A second kind.
class OtherOperation : public TestOperation {
 public:
  static constexpr const char* kKind = "OtherOperation";
  using TestOperation::TestOperation;
  // Needed although the class inherits everything else: the inherited version returns
  // TestOperation::kKind, which the constant above hides but does not replace.
  std::string identifier() const override { return kKind; }
};

}  // namespace OrvantaNetworkingTesting
