#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/net/URL.h"
#include "orvanta/platform/net/URLRequest.h"
#include "orvanta/platform/net/URLSession.h"

namespace OrvantaSDK {

class OVSessionTask;
using OVSessionTaskPtr = std::shared_ptr<OVSessionTask>;

// What a finished task hands to its response handler.
struct OVSDKSessionResponse {
  std::optional<OrvantaPlatform::URLRequest> urlRequest;
  // Nothing when there was no answer.
  std::shared_ptr<const OrvantaPlatform::HTTPURLResponse> urlResponse;
  // Always present; empty when nothing arrived.
  OrvantaPlatform::Data responseData;
  OVSessionTaskPtr sessionTask;
  OrvantaPlatform::ErrorPtr error;
};

using OVSDKResponseHandler = std::function<void(const OVSDKSessionResponse&)>;
// Call completion with the request to follow, or nothing to stop.
using OVSDKRedirectHandler = std::function<void(
    const OrvantaPlatform::HTTPURLResponse& response, OrvantaPlatform::URLRequest newRequest,
    std::function<void(std::optional<OrvantaPlatform::URLRequest>)> completion)>;
// Bytes in this step, bytes so far, bytes expected in total.
using OVSDKProgressHandler =
    std::function<void(std::int64_t step, std::int64_t soFar, std::int64_t expected)>;

class OVSDKSessionManager;

// A platform task with its handlers, made only by OVSDKSessionManager.
// Wrappers compare equal only to themselves (compare the pointers); they hash
// by task identifier (OVSessionTaskHash).
class OVSessionTask {
 public:
  OVSessionTask(const OVSessionTask&) = delete;
  OVSessionTask& operator=(const OVSessionTask&) = delete;

  bool wasCancelled() const { return wasCancelled_.load(); }
  const OrvantaPlatform::URLSessionTaskPtr& urlTask() const { return urlTask_; }
  const std::optional<OrvantaPlatform::URL>& downloadTargetLocation() const {
    return downloadTargetLocation_;
  }

  void cancel();
  void pause() { urlTask_->suspend(); }
  void start() { urlTask_->resume(); }
  OrvantaPlatform::URLSessionTask::State state() const { return urlTask_->state(); }
  std::int64_t taskIdentifier() const { return urlTask_->taskIdentifier(); }
  std::optional<std::string> taskDescription() const { return urlTask_->taskDescription(); }
  std::size_t hashValue() const { return std::hash<std::int64_t>{}(taskIdentifier()); }

 private:
  friend class OVSDKSessionManager;
  OVSessionTask(OrvantaPlatform::URLSessionTaskPtr task,
                std::optional<OrvantaPlatform::URL> downloadTargetLocation,
                OVSDKRedirectHandler redirectHandler, OVSDKResponseHandler responseHandler,
                OVSDKProgressHandler progressHandler);

  std::atomic<bool> wasCancelled_{false};
  const OrvantaPlatform::URLSessionTaskPtr urlTask_;
  const std::optional<OrvantaPlatform::URL> downloadTargetLocation_;
  // The handlers and the buffer are touched only on the session's delegate
  // queue; the handlers are released once the task has completed, so that
  // what they capture does not outlive the task through this wrapper.
  OVSDKRedirectHandler redirectHandler_;
  OVSDKResponseHandler responseHandler_;
  OVSDKProgressHandler progressHandler_;
  OrvantaPlatform::Data responseData_;
};

struct OVSessionTaskHash {
  std::size_t operator()(const OVSessionTaskPtr& task) const {
    return task ? task->hashValue() : 0;
  }
};

}  // namespace OrvantaSDK
