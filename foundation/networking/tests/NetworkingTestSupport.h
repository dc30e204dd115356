#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/networking/AsynchronousOperation.h"
#include "foundation/networking/NetworkOperation.h"
#include "foundation/networking/RunnableConditions.h"

namespace OrvantaNetworkingTesting {

using namespace OrvantaNetworking;

// A network operation of kind "TestOperation" that finishes as soon as it
// runs, or when the test calls complete().
class TestOperation : public AsynchronousOperation, public NetworkOperation {
 public:
  static constexpr const char* kKind = "TestOperation";

  explicit TestOperation(AnyHashable info = {},
                         RunnableConditions conditions = RunnableConditions::alwaysRun(),
                         bool finishWhenRun = true)
      : info_(std::move(info)), conditions_(std::move(conditions)), finishWhenRun_(finishWhenRun) {}

  std::atomic<int> mainCalls{0};
  std::atomic<int> cancelCalls{0};
  // Called from allowedConditions(), on the manager's barrier queue.
  std::function<void()> onConditionsRead;

  std::string identifier() const override { return kKind; }
  AnyHashable info() const override {
    std::lock_guard lock(m_);
    return info_;
  }
  void setInfo(AnyHashable info) override {
    std::lock_guard lock(m_);
    info_ = std::move(info);
  }
  RunnableConditions allowedConditions() const override {
    if (onConditionsRead) onConditionsRead();
    std::lock_guard lock(m_);
    return conditions_;
  }
  void setAllowedConditions(RunnableConditions conditions) override {
    std::lock_guard lock(m_);
    conditions_ = std::move(conditions);
  }
  int retryCount() const override { return 0; }
  std::optional<double> runtime() const override { return std::nullopt; }
  void prepareForRetry() override {}

  void main() override {
    ++mainCalls;
    if (finishWhenRun_) finish();
  }
  void cancel() override {
    ++cancelCalls;
    AsynchronousOperation::cancel();
    if (state() == OperationState::executing) finish();
  }
  void complete() { finish(); }

 private:
  mutable std::mutex m_;
  AnyHashable info_;
  RunnableConditions conditions_;
  const bool finishWhenRun_;
};

// A second kind.
class OtherOperation : public TestOperation {
 public:
  static constexpr const char* kKind = "OtherOperation";
  using TestOperation::TestOperation;
  std::string identifier() const override { return kKind; }
};

}  // namespace OrvantaNetworkingTesting
