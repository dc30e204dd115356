#pragma once

#include <mutex>
#include <optional>

#include "orvanta/foundation/networking/NetworkOperation.h"
#include "orvanta/foundation/networking/RunnableConditions.h"

namespace OrvantaNetworking {

// The stored side of a network operation: its tag, run conditions, retry
// count and run time, under one lock, since the scheduler reads and writes
// them while the operation runs on other threads. An adopter adds its
// identifier and its prepareForRetry(), which calls resetRetryCounters().
class NetworkOperationBase : public NetworkOperation {
 public:
  AnyHashable info() const override;
  void setInfo(AnyHashable info) override;
  RunnableConditions allowedConditions() const override;
  void setAllowedConditions(RunnableConditions conditions) override;
  int retryCount() const override;
  std::optional<double> runtime() const override;

 protected:
  NetworkOperationBase(AnyHashable info, RunnableConditions allowedConditions);

  // The retry count back to 0 and no run time.
  void resetRetryCounters();

 private:
  mutable std::mutex m_;
  AnyHashable info_;
  RunnableConditions allowedConditions_;
  int retryCount_ = 0;
  std::optional<double> runtime_;
};

}  // namespace OrvantaNetworking
