#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "orvanta/foundation/core/ResultProvider.h"
#include "orvanta/foundation/networking/AsynchronousOperation.h"

namespace OrvantaNetworking {

// An asynchronous operation whose outcome is its `result`, guarded so that a
// cancel and a completion racing on two threads settle it once: whichever
// finishes the run first decides, and the later one changes nothing.
template <class Success>
class ResultOperation : public AsynchronousOperation, public OrvantaCore::ResultProvider<Success> {
 public:
  std::optional<OrvantaPlatform::Result<Success>> result() const override {
    std::lock_guard lock(resultMutex_);
    return result_;
  }

 protected:
  // Stores the outcome (also an empty one) and finishes, unless this run has
  // finished already; true when it did.
  bool finishWithResult(std::optional<OrvantaPlatform::Result<Success>> outcome) {
    return settle(std::move(outcome), false);
  }

  // Stores the outcome also when this run has finished already (a cancel
  // came first), and finishes the run unless it has; true when it finished.
  bool storeResultAndFinish(std::optional<OrvantaPlatform::Result<Success>> outcome) {
    return settle(std::move(outcome), true);
  }

  // Empties the outcome without touching the state (for a retry).
  void clearResult() {
    std::lock_guard lock(resultMutex_);
    result_.reset();
  }

 private:
  bool settle(std::optional<OrvantaPlatform::Result<Success>> outcome, bool storeWhenFinished) {
    bool claimed = false;
    {
      std::lock_guard lock(resultMutex_);
      claimed = claimFinish();
      if (claimed || storeWhenFinished) result_ = std::move(outcome);
    }
    if (claimed) setState(OperationState::finished);
    return claimed;
  }

  mutable std::mutex resultMutex_;
  std::optional<OrvantaPlatform::Result<Success>> result_;
};

}  // namespace OrvantaNetworking
