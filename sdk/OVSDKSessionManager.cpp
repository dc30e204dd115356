#include "orvanta/sdk/OVSDKSessionManager.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaSDK {

using OrvantaPlatform::Data;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::HTTPURLResponse;
using OrvantaPlatform::SystemLog;
using OrvantaPlatform::URL;
using OrvantaPlatform::URLRequest;
using OrvantaPlatform::URLSession;
using OrvantaPlatform::URLSessionConfiguration;
using OrvantaPlatform::URLSessionPtr;
using OrvantaPlatform::URLSessionTask;
using OrvantaPlatform::URLSessionTaskPtr;

// Construction takes two steps because makeSession uses weak_from_this, which yields an empty
// pointer until a shared_ptr owns the manager. The constructor is private, so make_shared could
// not reach it.
std::shared_ptr<OVSDKSessionManager> OVSDKSessionManager::make(
    URLSessionConfiguration configuration, bool startRequestsImmediately) {
  std::shared_ptr<OVSDKSessionManager> manager(
      new OVSDKSessionManager(std::move(configuration), startRequestsImmediately));
  auto session = manager->makeSession();
  std::lock_guard lock(manager->mutex_);
  manager->session_ = std::move(session);
  return manager;
}

OVSDKSessionManager::OVSDKSessionManager(URLSessionConfiguration configuration,
                                         bool startRequestsImmediately)
    : urlConfig_(std::move(configuration)),
      startImmediately_(startRequestsImmediately),
      requestsQueue_(
          OrvantaPlatform::DispatchQueue::makeConcurrent("SessionManagerRequestsAccessQueue")) {}

OVSDKSessionManager::~OVSDKSessionManager() {
  // Set before the session is invalidated, so that a didBecomeInvalid arriving during teardown
  // returns early instead of making a replacement.
  deinitializing_.store(true);
  URLSessionPtr session;
  {
    // The session is moved out under the lock but invalidated after it is released, so a callback
    // that needs mutex_ is not blocked by this thread.
    std::lock_guard lock(mutex_);
    session = std::move(session_);
  }
  if (session) session->invalidateAndCancel();
}

URLSessionPtr OVSDKSessionManager::makeSession() {
  // The delegate is passed as a weak pointer: the manager already owns the session, and a strong
  // pointer back would form a cycle that keeps both alive.
  return URLSession::make(urlConfig_, weak_from_this(), nullptr);
}

URLSessionPtr OVSDKSessionManager::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

std::vector<OVSDKSessionResponse> OVSDKSessionManager::previousBackgroundResponses() const {
  std::lock_guard lock(mutex_);
  return previousBackgroundResponses_;
}

OVSessionTaskPtr OVSDKSessionManager::task(std::int64_t taskIdentifier) const {
  // Lookups run as plain blocks on the concurrent queue, while changes to the table use barriers,
  // so a lookup never sees a half-made change.
  return requestsQueue_->syncResult([&]() -> OVSessionTaskPtr {
    const auto it = requests_.find(taskIdentifier);
    return it == requests_.end() ? nullptr : it->second;
  });
}

OVSessionTaskPtr OVSDKSessionManager::createSessionTask(URLSessionTaskPtr task,
                                                        std::optional<URL> targetDownloadLocation,
                                                        OVSDKRedirectHandler redirectHandler,
                                                        OVSDKResponseHandler responseHandler,
                                                        OVSDKProgressHandler progressHandler) {
  // task is copied here rather than moved, because its identifier and resume() are still needed
  // below.
  OVSessionTaskPtr wrapper(new OVSessionTask(task, std::move(targetDownloadLocation),
                                             std::move(redirectHandler), std::move(responseHandler),
                                             std::move(progressHandler)));
  // Registration comes before resume(), or an early callback could find no entry and adopt the
  // task without its own handlers. The barrier call waits for its block, which makes capturing
  // locals by reference valid. An entry with the same identifier is replaced.
  requestsQueue_->syncBarrier([&] { requests_[task->taskIdentifier()] = wrapper; });
  // When this is false the caller must call start() on the wrapper. Adopted tasks pass through
  // here too.
  if (startImmediately_) task->resume();
  return wrapper;
}

OVSessionTaskPtr OVSDKSessionManager::getRequestFromTask(const URLSessionTaskPtr& task,
                                                         bool create) {
  if (!task) return nullptr;
  // With create false, an unknown task gives null here.
  if (auto found = this->task(task->taskIdentifier()); found || !create) return found;
  OVSDKResponseHandler handler;
  {
    // The handler is copied under the lock and may be empty; the adopted task's record is then
    // stored in previousBackgroundResponses_ on completion.
    std::lock_guard lock(mutex_);
    handler = backgroundResponseHandler_;
  }
  return createSessionTask(task, std::nullopt, nullptr, std::move(handler), nullptr);
}

OVSessionTaskPtr OVSDKSessionManager::request(URLRequest urlRequest,
                                              std::optional<std::string> taskDescription,
                                              OVSDKResponseHandler responseHandler) {
  const auto current = session();
  // Callers must check for null: on these early returns responseHandler is dropped without being
  // called.
  if (!current) return nullptr;
  auto task = current->dataTask(std::move(urlRequest));
  if (!task) return nullptr;
  task->setTaskDescription(std::move(taskDescription).value_or(""));
  return createSessionTask(std::move(task), std::nullopt, nullptr, std::move(responseHandler),
                           nullptr);
}

OVSessionTaskPtr OVSDKSessionManager::upload(URLRequest urlRequest, const URL& fileURL,
                                             std::optional<std::string> taskDescription,
                                             OVSDKResponseHandler responseHandler,
                                             OVSDKProgressHandler progressHandler) {
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be checked counts as missing.
  if (!std::filesystem::exists(fileURL.path(), ec)) {
    SystemLog::plain("[eror] upload file does not exist at " + fileURL.path());
    return nullptr;
  }
  const auto current = session();
  if (!current) return nullptr;
  auto task = current->uploadTask(std::move(urlRequest), fileURL);
  if (!task) return nullptr;
  task->setTaskDescription(std::move(taskDescription).value_or(""));
  return createSessionTask(std::move(task), std::nullopt, nullptr, std::move(responseHandler),
                           std::move(progressHandler));
}

OVSessionTaskPtr OVSDKSessionManager::download(URLRequest urlRequest, const URL& downloadLocation,
                                               std::optional<std::string> taskDescription,
                                               OVSDKRedirectHandler redirectHandler,
                                               OVSDKResponseHandler responseHandler,
                                               OVSDKProgressHandler progressHandler) {
  const auto current = session();
  if (!current) return nullptr;
  auto task = current->downloadTask(std::move(urlRequest));
  if (!task) return nullptr;
  task->setTaskDescription(std::move(taskDescription).value_or(""));
  // This is the one path that supplies a target location and a redirect handler; the others pass
  // none.
  return createSessionTask(std::move(task), downloadLocation, std::move(redirectHandler),
                           std::move(responseHandler), std::move(progressHandler));
}

OVSessionTaskPtr OVSDKSessionManager::resumeUpload(URLSessionTaskPtr existingTask,
                                                   OVSDKResponseHandler responseHandler,
                                                   OVSDKProgressHandler progressHandler) {
  if (!existingTask) return nullptr;
  // If the identifier already has a wrapper, the new one takes its place in the table and starts
  // with an empty buffer, so later callbacks reach only the new handlers.
  return createSessionTask(std::move(existingTask), std::nullopt, nullptr,
                           std::move(responseHandler), std::move(progressHandler));
}

void OVSDKSessionManager::uploadTasks(
    std::function<void(std::vector<URLSessionTaskPtr>)> completion) {
  const auto current = session();
  if (!current) {
    // Without a session, completion gets an empty list before this method returns.
    if (completion) completion({});
    return;
  }
  current->getAllTasks([completion = std::move(completion)](std::vector<URLSessionTaskPtr> all) {
    std::vector<URLSessionTaskPtr> uploads;
    for (auto& task : all) {
      if (task && task->kind() == URLSessionTask::Kind::Upload) uploads.push_back(std::move(task));
    }
    if (completion) completion(std::move(uploads));
  });
}

void OVSDKSessionManager::configureForBackgroundEvents(std::function<void()> completion,
                                                       OVSDKResponseHandler responseHandler) {
  // Both handlers are replaced together, so passing an empty one clears the earlier value.
  std::lock_guard lock(mutex_);
  backgroundCompletionHandler_ = std::move(completion);
  backgroundResponseHandler_ = std::move(responseHandler);
}

void OVSDKSessionManager::registerPreviousBackgroundEventHandler(BackgroundEventsHandler handler) {
  std::lock_guard lock(mutex_);
  previousBackgroundEventsHandler_ = std::move(handler);
}

void OVSDKSessionManager::didBecomeInvalid(const URLSessionPtr& invalidated, const ErrorPtr&) {
  if (deinitializing_.load()) return;
  // Built before mutex_ is taken, since makeSession reads only the constant configuration.
  // Requests made after the swap use the replacement; tasks of the old session are not carried
  // over.
  auto replacement = makeSession();
  std::lock_guard lock(mutex_);
  // Only the current session is replaced; an older one ending late is not.
  if (session_ == invalidated || !session_) session_ = std::move(replacement);
}

void OVSDKSessionManager::didFinishEventsForBackgroundSession(const URLSessionPtr&) {
  BackgroundEventsHandler eventsHandler;
  std::vector<OVSDKSessionResponse> responses;
  std::function<void()> completion;
  {
    std::lock_guard lock(mutex_);
    eventsHandler = previousBackgroundEventsHandler_;
    // Records are taken only when someone will receive them. With two stored and no handler, both
    // stay for a later call; once taken, they are not delivered twice.
    if (eventsHandler) responses = std::exchange(previousBackgroundResponses_, {});
    // Copied, not moved out, so it runs again the next time events finish.
    completion = backgroundCompletionHandler_;
  }
  // Both calls happen outside mutex_, which is not recursive, so a handler may call back into
  // methods that lock it. The stored records are delivered before completion signals the end.
  if (eventsHandler) eventsHandler(std::move(responses));
  if (completion) completion();
}

void OVSDKSessionManager::willPerformHTTPRedirection(const URLSessionPtr&,
                                                     const URLSessionTaskPtr& task,
                                                     const HTTPURLResponse& response,
                                                     URLRequest newRequest,
                                                     RedirectCompletion completion) {
  // Passing true adopts a task that has no wrapper yet; such a task has no redirect handler, so
  // its redirect is followed.
  const auto wrapper = getRequestFromTask(task, true);
  if (wrapper && wrapper->redirectHandler_) {
    // completion moves to the handler, which takes over the duty to call it.
    wrapper->redirectHandler_(response, std::move(newRequest), std::move(completion));
  } else {
    completion(std::move(newRequest));
  }
}

void OVSDKSessionManager::didSendBodyData(const URLSessionPtr&, const URLSessionTaskPtr& task,
                                          std::int64_t bytesSent, std::int64_t totalBytesSent,
                                          std::int64_t totalBytesExpectedToSend) {
  const auto wrapper = getRequestFromTask(task, true);
  // Adopted tasks and those from request() have no progress handler, so their progress is ignored.
  if (wrapper && wrapper->progressHandler_) {
    wrapper->progressHandler_(bytesSent, totalBytesSent, totalBytesExpectedToSend);
  }
}

void OVSDKSessionManager::didReceiveData(const URLSessionPtr&, const URLSessionTaskPtr& task,
                                         const Data& data) {
  // The session bounds what a task receives (URLSession::kMaxBufferedAnswerBytes).
  const auto wrapper = getRequestFromTask(task, true);
  if (wrapper)
    wrapper->responseData_.insert(wrapper->responseData_.end(), data.begin(), data.end());
}

void OVSDKSessionManager::didWriteData(const URLSessionPtr&, const URLSessionTaskPtr& task,
                                       std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                       std::int64_t totalBytesExpectedToWrite) {
  const auto wrapper = getRequestFromTask(task, true);
  if (wrapper && wrapper->progressHandler_) {
    wrapper->progressHandler_(bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
  }
}

void OVSDKSessionManager::didFinishDownloadingTo(const URLSessionPtr&,
                                                 const URLSessionTaskPtr& task,
                                                 const URL& location) {
  const auto wrapper = getRequestFromTask(task, true);
  // Without a target, as for adopted tasks, the file is left where the session put it.
  if (!wrapper || !wrapper->downloadTargetLocation_) return;
  namespace fs = std::filesystem;
  const std::string target = wrapper->downloadTargetLocation_->path();
  std::error_code ec;
  // rename replaces an existing target; across file systems, copy instead.
  fs::rename(location.path(), target, ec);
  // Only this error leads to a copy, which leaves the source file in place; other failures go
  // straight to the log.
  if (ec == std::errc::cross_device_link) {
    ec.clear();
    fs::copy_file(location.path(), target, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    SystemLog::plain("[error] failed to move downloaded file to target location at '" + target +
                     "': " + ec.message());
  }
}

void OVSDKSessionManager::didCompleteWithError(const URLSessionPtr&, const URLSessionTaskPtr& task,
                                               const ErrorPtr& error) {
  const auto wrapper = getRequestFromTask(task, false);
  if (!wrapper) return;
  // Of an answer past the session's bound, no byte is handed over.
  const bool tooLarge = error && error->domain == OrvantaPlatform::Error::kURLErrorDomain &&
                        error->code == OrvantaPlatform::URLError::kDataLengthExceedsMaximum;
  if (tooLarge) wrapper->responseData_.clear();
  OVSDKSessionResponse record{task->currentRequest(), task->response(), wrapper->responseData_,
                              wrapper, error};
  const OVSDKResponseHandler handler = std::exchange(wrapper->responseHandler_, nullptr);
  wrapper->redirectHandler_ = nullptr;
  wrapper->progressHandler_ = nullptr;
  if (handler) {
    handler(record);
  } else {
    std::lock_guard lock(mutex_);
    previousBackgroundResponses_.push_back(std::move(record));
  }
  requestsQueue_->syncBarrier([&] {
    const auto it = requests_.find(task->taskIdentifier());
    if (it != requests_.end() && it->second == wrapper) requests_.erase(it);
  });
}

}  // namespace OrvantaSDK
