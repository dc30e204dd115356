#pragma once

// What a task shares with its session's transfer thread: the state the task's
// accessors report, its completion handler and body source, and its progress
// observers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/platform/net/URLSession.h"

namespace OrvantaPlatform {

struct URLSessionTaskState {
  struct Observer {
    URLSessionTask::ProgressHandler handler;
    std::atomic<bool> live{true};
  };

  mutable std::mutex m;
  URLSessionTask::State state = URLSessionTask::State::Suspended;
  bool started = false;
  std::optional<std::string> description;
  URLRequest current;
  std::shared_ptr<const HTTPURLResponse> response;
  ErrorPtr error;
  std::int64_t sent = 0, toSend = 0, received = 0, toReceive = -1;
  std::vector<std::shared_ptr<Observer>> observers;
  // Set when the task is made.
  URLSession::DataCompletion dataCompletion;
  URLSession::DownloadCompletion downloadCompletion;
  std::optional<std::string> uploadFile;
  std::shared_ptr<const Data> uploadData;

  bool hasCompletion() const { return dataCompletion || downloadCompletion; }
};

// Calls the task's live progress observers with its fraction completed.
void notifyProgress(const URLSessionTaskPtr& task,
                    const std::shared_ptr<URLSessionTaskState>& state);

// An observation that removes its observer when invalidated or destroyed.
std::unique_ptr<ProgressObservation> makeProgressObservation(
    const std::shared_ptr<URLSessionTaskState>& state, URLSessionTask::ProgressHandler handler);

}  // namespace OrvantaPlatform
