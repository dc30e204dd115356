#include "orvanta/platform/net/URLSessionTask.h"

#include <algorithm>

#include "orvanta/platform/net/URLSession.h"
#include "orvanta/platform/net/URLSessionEngine.h"
#include "orvanta/platform/net/URLSessionTaskState.h"

namespace OrvantaPlatform {

URLSessionTask::URLSessionTask(std::int64_t id, Kind kind, URLRequest request,
                               std::weak_ptr<URLSession> session)
    : id_(id),
      kind_(kind),
      original_(std::move(request)),
      session_(std::move(session)),
      state_(std::make_shared<URLSessionTaskState>()) {
  // Gives currentRequest() an answer before the task has started.
  state_->current = original_;
}

URLSessionTask::~URLSessionTask() = default;

URLSessionTask::State URLSessionTask::state() const {
  std::lock_guard lock(state_->m);
  return state_->state;
}

std::optional<std::string> URLSessionTask::taskDescription() const {
  std::lock_guard lock(state_->m);
  return state_->description;
}

void URLSessionTask::setTaskDescription(std::optional<std::string> description) {
  std::lock_guard lock(state_->m);
  state_->description = std::move(description);
}

URLRequest URLSessionTask::currentRequest() const {
  std::lock_guard lock(state_->m);
  return state_->current;
}

std::shared_ptr<const HTTPURLResponse> URLSessionTask::response() const {
  std::lock_guard lock(state_->m);
  return state_->response;
}

ErrorPtr URLSessionTask::error() const {
  std::lock_guard lock(state_->m);
  return state_->error;
}

std::int64_t URLSessionTask::countOfBytesSent() const {
  std::lock_guard lock(state_->m);
  return state_->sent;
}

std::int64_t URLSessionTask::countOfBytesExpectedToSend() const {
  std::lock_guard lock(state_->m);
  return state_->toSend;
}

std::int64_t URLSessionTask::countOfBytesReceived() const {
  std::lock_guard lock(state_->m);
  return state_->received;
}

std::int64_t URLSessionTask::countOfBytesExpectedToReceive() const {
  std::lock_guard lock(state_->m);
  return state_->toReceive;
}

double URLSessionTask::fractionCompleted() const {
  std::lock_guard lock(state_->m);
  // Without this, a successful task with an empty body or an unknown length would stay at 0.
  if (state_->state == State::Completed && !state_->error) return 1.0;
  if (kind_ == Kind::Upload) {
    return state_->toSend > 0 ? std::min(1.0, static_cast<double>(state_->sent) /
                                                  static_cast<double>(state_->toSend))
                              : 0.0;
  }
  // 512 bytes of 2048 give 0.25. The initial toReceive of -1 gives 0, and min() holds the result
  // at 1 if more arrives than was announced.
  return state_->toReceive > 0 ? std::min(1.0, static_cast<double>(state_->received) /
                                                   static_cast<double>(state_->toReceive))
                               : 0.0;
}

// The handler stays registered only while the returned object lives, so discarding the result
// removes it at once.
std::unique_ptr<ProgressObservation> URLSessionTask::observeProgress(ProgressHandler handler) {
  return makeProgressObservation(state_, std::move(handler));
}

void URLSessionTask::resume() {
  auto session = session_.lock();
  if (!session) return;
  std::lock_guard lock(state_->m);
  if (state_->state != State::Suspended) return;
  state_->state = State::Running;
  // The first resume creates the transfer; later ones only lift the pause.
  bool first = !state_->started;
  state_->started = true;
  if (first) {
    session->engine_->startTask(shared_from_this(), session);
  } else {
    session->engine_->resumeTask(shared_from_this());
  }
}

void URLSessionTask::suspend() {
  auto session = session_.lock();
  if (!session) return;
  std::lock_guard lock(state_->m);
  if (state_->state != State::Running) return;
  state_->state = State::Suspended;
  session->engine_->pauseTask(shared_from_this());
}

void URLSessionTask::cancel() {
  auto session = session_.lock();
  if (!session) return;
  std::lock_guard lock(state_->m);
  if (state_->state != State::Running && state_->state != State::Suspended) return;
  // Canceling blocks further resume, suspend and cancel calls until the engine sets Completed
  // along with the error.
  state_->state = State::Canceling;
  session->engine_->cancelTask(shared_from_this(), session);
}

}  // namespace OrvantaPlatform
