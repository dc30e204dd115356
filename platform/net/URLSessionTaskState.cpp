#include "orvanta/platform/net/URLSessionTaskState.h"

namespace OrvantaPlatform {
namespace {

class Observation final : public ProgressObservation {
 public:
  Observation(std::weak_ptr<URLSessionTaskState> state,
              std::shared_ptr<URLSessionTaskState::Observer> observer)
      : state_(std::move(state)), observer_(std::move(observer)) {}
  ~Observation() override { invalidate(); }
  void invalidate() override {
    // The destructor calls this again after an explicit invalidate(); the exchange turns the
    // second call into a no-op.
    if (!observer_->live.exchange(false)) return;
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->m);
      std::erase(s->observers, observer_);
    }
  }

 private:
  std::weak_ptr<URLSessionTaskState> state_;
  std::shared_ptr<URLSessionTaskState::Observer> observer_;
};

}  // namespace

void notifyProgress(const URLSessionTaskPtr& task,
                    const std::shared_ptr<URLSessionTaskState>& state) {
  std::vector<std::shared_ptr<URLSessionTaskState::Observer>> observers;
  {
    std::lock_guard lock(state->m);
    // Copied so that the mutex is free below: fractionCompleted() locks it, and a handler may add
    // or remove observers.
    observers = state->observers;
  }
  if (observers.empty()) return;
  double fraction = task->fractionCompleted();
  for (auto& o : observers) {
    if (o->live) o->handler(fraction);
  }
}

std::unique_ptr<ProgressObservation> makeProgressObservation(
    const std::shared_ptr<URLSessionTaskState>& state, URLSessionTask::ProgressHandler handler) {
  auto observer = std::make_shared<URLSessionTaskState::Observer>();
  observer->handler = std::move(handler);
  {
    std::lock_guard lock(state->m);
    state->observers.push_back(observer);
  }
  return std::make_unique<Observation>(state, std::move(observer));
}

}  // namespace OrvantaPlatform
