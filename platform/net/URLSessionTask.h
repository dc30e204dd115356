#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/net/URL.h"
#include "orvanta/platform/net/URLRequest.h"

namespace OrvantaPlatform {

class URLSession;
class URLSessionTask;
struct URLSessionTaskState;
using URLSessionTaskPtr = std::shared_ptr<URLSessionTask>;

// Watches a task's fraction completed until invalidated or destroyed.
class ProgressObservation {
 public:
  virtual ~ProgressObservation() = default;
  virtual void invalidate() = 0;
};

// One transfer of a session. Tasks start suspended; resume() starts them.
class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
 public:
  enum class Kind { Data, Upload, Download };
  enum class State { Running, Suspended, Canceling, Completed };
  using ProgressHandler = std::function<void(double fractionCompleted)>;

  ~URLSessionTask();
  URLSessionTask(const URLSessionTask&) = delete;
  URLSessionTask& operator=(const URLSessionTask&) = delete;

  // Unique within the session, from 1.
  std::int64_t taskIdentifier() const { return id_; }
  Kind kind() const { return kind_; }
  State state() const;
  std::optional<std::string> taskDescription() const;
  void setTaskDescription(std::optional<std::string> description);

  const URLRequest& originalRequest() const { return original_; }
  // The request of the current hop, after redirects.
  URLRequest currentRequest() const;
  std::shared_ptr<const HTTPURLResponse> response() const;
  ErrorPtr error() const;

  std::int64_t countOfBytesSent() const;
  std::int64_t countOfBytesExpectedToSend() const;
  std::int64_t countOfBytesReceived() const;
  // -1 while unknown.
  std::int64_t countOfBytesExpectedToReceive() const;
  // Upload tasks: bytes sent of those to send; others: bytes received of
  // those expected (0 while unknown); 1 once completed without error.
  double fractionCompleted() const;
  // The handler runs on the delegate queue whenever the fraction changes.
  std::unique_ptr<ProgressObservation> observeProgress(ProgressHandler handler);

  void resume();
  void suspend();
  // Completes the task later with NSURLErrorDomain -999.
  void cancel();

 private:
  friend class URLSession;
  friend class URLSessionEngine;
  URLSessionTask(std::int64_t id, Kind kind, URLRequest request, std::weak_ptr<URLSession> session);

  const std::int64_t id_;
  const Kind kind_;
  const URLRequest original_;
  std::weak_ptr<URLSession> session_;
  std::shared_ptr<URLSessionTaskState> state_;
};

}  // namespace OrvantaPlatform
