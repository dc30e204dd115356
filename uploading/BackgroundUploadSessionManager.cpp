/*
 * Creates upload tasks on one URL session and follows them through the session's events until they
 * complete. uploadTask() enters a task in the table, didReceiveData() collects its answer bytes
 * there, and didCompleteWithError() takes the entry out and hands the delegate an UploadResponse
 * made from those bytes. Tasks that the session already had join the same table through
 * adoptExistingTasks(). Two locks split the state: tableLock_ covers the table, m_ the delegate
 * and the background completion handler, and both are released before the delegate or that handler
 * is called.
 */
#include "orvanta/uploading/BackgroundUploadSessionManager.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "orvanta/foundation/core/Logger.h"
#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaUploading {

using OrvantaCore::UploadLogging;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::URLSessionPtr;
using OrvantaPlatform::URLSessionTask;
using OrvantaPlatform::URLSessionTaskPtr;

namespace {

constexpr UploadLogging kLog = UploadLogging::uploadSessionManager;

// The fallback is used only when a task has no description at all; an empty description is
// returned as it is.
std::string descriptionOr(const URLSessionTask& task, std::string_view none) {
  return task.taskDescription().value_or(std::string(none));
}

}  // namespace

OrvantaPlatform::URLSessionConfiguration
BackgroundUploadSessionManager::createBackgroundSessionConfig(const std::string& urlSessionName) {
  auto config = OrvantaPlatform::URLSessionConfiguration::background(urlSessionName);
  config.allowsCellularAccess = true;
  config.timeoutIntervalForRequest = timeoutIntervalForRequest;
  config.isDiscretionary = false;
  config.sessionSendsLaunchEvents = true;
  config.waitsForConnectivity = true;
  return config;
}

BackgroundUploadSessionManager::BackgroundUploadSessionManager(
    std::weak_ptr<BackgroundUploadSessionDelegate> delegate,
    OrvantaPlatform::URLSessionConfiguration config)
    : config_(std::move(config)), delegate_(std::move(delegate)) {}

BackgroundUploadSessionManager::~BackgroundUploadSessionManager() = default;

// Construction has two steps because weak_from_this() is empty until a shared_ptr owns the
// manager, so the constructor could not pass the manager to the session as its delegate. The
// constructor is private, which rules out std::make_shared here.
std::shared_ptr<BackgroundUploadSessionManager> BackgroundUploadSessionManager::make(
    std::weak_ptr<BackgroundUploadSessionDelegate> delegate,
    OrvantaPlatform::URLSessionConfiguration config, URLSessionPtr urlSession) {
  std::shared_ptr<BackgroundUploadSessionManager> manager(
      new BackgroundUploadSessionManager(std::move(delegate), std::move(config)));
  // The table and the session exist before anyone else can reach the manager.
  manager->urlSession_ =
      urlSession ? std::move(urlSession)
                 : OrvantaPlatform::URLSession::make(manager->config_, manager->weak_from_this());
  manager->adoptExistingTasks();
  return manager;
}

// The list comes through a callback that may outlive the manager, hence the weak pointer. Tasks of
// other kinds are dropped before the table is touched. A task that entered the table in the
// meantime, through uploadTask() or an early data event, keeps its entry and the bytes it has
// collected.
void BackgroundUploadSessionManager::adoptExistingTasks() {
  std::weak_ptr<BackgroundUploadSessionManager> weak = weak_from_this();
  urlSession_->getAllTasks([weak](std::vector<URLSessionTaskPtr> tasks) {
    auto self = weak.lock();
    if (!self) return;
    std::erase_if(tasks, [](const URLSessionTaskPtr& task) {
      return task->kind() != URLSessionTask::Kind::Upload;
    });
    {
      std::unique_lock lock(self->tableLock_);
      for (const auto& task : tasks) self->entryAddingIfMissing(task);
    }
    for (const auto& task : tasks) {
      OrvantaCore::log().debug(kLog, "Adding existing tasks found in urlSession: %@",
                               descriptionOr(*task, ""));
    }
  });
}

// Returns a copy, so calling it does not use up the stored handler; only
// didFinishEventsForBackgroundSession() clears that.
std::function<void()> BackgroundUploadSessionManager::backgroundCompletionHandler() const {
  std::lock_guard lock(m_);
  return backgroundCompletionHandler_;
}

// Releasing a handler destroys what it captured, and a destructor that called back into this
// manager would block on m_ if the lock were still held.
void BackgroundUploadSessionManager::setBackgroundCompletionHandler(std::function<void()> handler) {
  std::function<void()> previous;
  {
    std::lock_guard lock(m_);
    previous = std::exchange(backgroundCompletionHandler_, std::move(handler));
  }
  // The previous handler is released outside the lock.
}

// The returned shared_ptr keeps the delegate alive for the length of the caller's call. It is null
// when no delegate was set or the delegate is gone, and the events then go unreported.
std::shared_ptr<BackgroundUploadSessionDelegate> BackgroundUploadSessionManager::delegate() const {
  std::lock_guard lock(m_);
  return delegate_.lock();
}

void BackgroundUploadSessionManager::setDelegate(
    std::weak_ptr<BackgroundUploadSessionDelegate> delegate) {
  std::lock_guard lock(m_);
  delegate_ = std::move(delegate);
}

int BackgroundUploadSessionManager::taskCount() const {
  std::shared_lock lock(tableLock_);
  return static_cast<int>(taskEntries_.size());
}

// try_emplace() first inserts a null pointer under a new identifier, which is filled two lines
// later. Other threads never see the null because the caller holds tableLock_ exclusively. For a
// known identifier the existing entry is returned untouched, so calling this repeatedly does not
// lose bytes.
BackgroundUploadSessionManager::EntryPtr BackgroundUploadSessionManager::entryAddingIfMissing(
    const URLSessionTaskPtr& task) {
  auto [it, added] = taskEntries_.try_emplace(task->taskIdentifier());
  if (!added) return it->second;
  it->second = std::make_shared<UploadTaskEntry>(UploadTaskEntry{task, {}});
  OrvantaCore::log().debug(kLog, "Added upload task entry: %@, id: %d, count: %d",
                           descriptionOr(*task, ""), task->taskIdentifier(), taskEntries_.size());
  return it->second;
}

// Takes the lock itself, so it must not be called with tableLock_ held. The entry is moved out
// before the erase so that the log line can still describe it; for a task that is not in the table
// the line shows nil and -1.
void BackgroundUploadSessionManager::removeEntry(const URLSessionTaskPtr& task) {
  std::unique_lock lock(tableLock_);
  EntryPtr removed;
  if (auto it = taskEntries_.find(task->taskIdentifier()); it != taskEntries_.end()) {
    removed = std::move(it->second);
    taskEntries_.erase(it);
  }
  OrvantaCore::log().debug(kLog, "Removed upload task entry: %@, id: %d, count: %d",
                           removed ? descriptionOr(*removed->urlTask, "nil") : std::string("nil"),
                           removed ? removed->urlTask->taskIdentifier() : std::int64_t{-1},
                           taskEntries_.size());
}

// Hands out shared ownership, so the entry stays valid after the lock is released and even after
// removeEntry().
BackgroundUploadSessionManager::EntryPtr BackgroundUploadSessionManager::entry(
    const URLSessionTaskPtr& task) const {
  std::shared_lock lock(tableLock_);
  auto it = taskEntries_.find(task->taskIdentifier());
  return it == taskEntries_.end() ? nullptr : it->second;
}

OrvantaPlatform::Result<URLSessionTaskPtr> BackgroundUploadSessionManager::uploadTask(
    const OrvantaPlatform::URLRequest& request, const OrvantaPlatform::URL& fromFile,
    const std::string& identifier) {
  const std::string path = fromFile.path();
  std::error_code ec;
  // With an error code exists() does not throw: a path whose status cannot be read gives false and
  // is reported as fileDoesNotExist too.
  if (!std::filesystem::exists(path, ec)) {
    OrvantaPlatform::SystemLog::plain("[eror] upload file does not exist at " + path);
    return OrvantaPlatform::toError(BackgroundUploadSessionErrors::fileDoesNotExist);
  }
  // The check and the addition under one hold, so that no equal request
  // slips in between.
  std::unique_lock lock(tableLock_);
  // Equality is judged on the request alone, not on the file or the identifier. Entries leave the
  // table on completion, so the same request is accepted again once its earlier task has ended.
  // The search walks the whole table.
  for (const auto& [id, existing] : taskEntries_) {
    if (existing->urlTask->originalRequest() == request) {
      return OrvantaPlatform::toError(BackgroundUploadSessionErrors::uploadAlreadyExist);
    }
  }
  URLSessionTaskPtr task = urlSession_->uploadTask(request, fromFile);
  if (!task) {
    return OrvantaPlatform::makeError(OrvantaPlatform::Error::kURLErrorDomain,
                                      OrvantaPlatform::URLError::kUnknown,
                                      "The upload session has been invalidated.");
  }
  // The description is set before the lock is released, so hasTask() and cancelTask() find the
  // task by its identifier as soon as it is in the table. The entry also exists before the caller
  // can resume the task.
  task->setTaskDescription(identifier);
  entryAddingIfMissing(task);
  return task;
}

// Descriptions are optional, and a task without one matches no identifier, not even an empty one.
bool BackgroundUploadSessionManager::hasTask(const std::string& identifier) const {
  std::shared_lock lock(tableLock_);
  for (const auto& [id, existing] : taskEntries_) {
    if (existing->urlTask->taskDescription() == identifier) return true;
  }
  return false;
}

// The callback runs with tableLock_ held exclusively. It must not call a method of this manager
// that takes the lock, such as hasTask() or taskCount(), because a shared_mutex cannot be locked
// again by the thread that holds it.
void BackgroundUploadSessionManager::forEachTask(
    const std::function<void(URLSessionTask&)>& message) {
  std::unique_lock lock(tableLock_);
  for (const auto& [id, existing] : taskEntries_) message(*existing->urlTask);
}

// Identifiers are not required to be unique, so every task with this description is cancelled, not
// just the first. An unknown identifier does nothing.
void BackgroundUploadSessionManager::cancelTask(const std::string& identifier) {
  forEachTask([&](URLSessionTask& task) {
    if (task.taskDescription() == identifier) task.cancel();
  });
}

void BackgroundUploadSessionManager::cancelAllTasks() {
  forEachTask([](URLSessionTask& task) { task.cancel(); });
}

void BackgroundUploadSessionManager::pauseAllTasks() {
  forEachTask([](URLSessionTask& task) { task.suspend(); });
}

// This also starts tasks that uploadTask() returned and nobody has resumed yet.
void BackgroundUploadSessionManager::resumeAllTasks() {
  forEachTask([](URLSessionTask& task) { task.resume(); });
}

// The table is not cleared here; entries still leave through didCompleteWithError(). When the
// session then makes no more tasks, uploadTask() returns a URL error instead of a task.
void BackgroundUploadSessionManager::invalidateAndCancel() {
  urlSession_->invalidateAndCancel();
}

// The handler is swapped for an empty one under the lock, so a second event does not call it
// again. It is called after the lock is released and may therefore set a new handler.
void BackgroundUploadSessionManager::didFinishEventsForBackgroundSession(const URLSessionPtr&) {
  OrvantaCore::log().debug(kLog, "urlSessionDidFinishEvents forBackgroundURLSession");
  std::function<void()> handler;
  {
    std::lock_guard lock(m_);
    handler = std::exchange(backgroundCompletionHandler_, nullptr);
  }
  if (handler) handler();
}

// Only logged: neither the delegate nor the table is touched, as outcomes are reported task by
// task.
void BackgroundUploadSessionManager::didBecomeInvalid(const URLSessionPtr&, const ErrorPtr&) {
  OrvantaCore::log().debug(kLog, "urlSession didBecomeInvalidWithError");
}

// The answer can arrive in pieces, which are appended in order: 300 bytes and then 200 leave 500
// in the entry. A task that has not been adopted yet gets its entry here, so its first bytes are
// kept. The append needs no table lock because the bytes belong to the delegate queue and the
// shared pointer keeps the entry alive.
void BackgroundUploadSessionManager::didReceiveData(const URLSessionPtr&,
                                                    const URLSessionTaskPtr& task,
                                                    const OrvantaPlatform::Data& data) {
  OrvantaCore::log().debug(kLog, "urlSession dataTask: %@, didReceive data)",
                           descriptionOr(*task, ""));
  EntryPtr found;
  {
    std::unique_lock lock(tableLock_);
    found = entryAddingIfMissing(task);
  }
  found->responseData.insert(found->responseData.end(), data.begin(), data.end());
}

void BackgroundUploadSessionManager::didSendBodyData(const URLSessionPtr&,
                                                     const URLSessionTaskPtr& task,
                                                     std::int64_t bytesSent,
                                                     std::int64_t totalBytesSent,
                                                     std::int64_t totalBytesExpectedToSend) {
  const std::string description = descriptionOr(*task, "nil");
  // The percentage is for the log only; the delegate gets the raw byte counts. With 512 of 2048
  // bytes sent it is 25.0, and an expected total of zero or less gives 0.0 instead of a division
  // by it.
  const double percentComplete = totalBytesExpectedToSend > 0
                                     ? static_cast<double>(totalBytesSent) /
                                           static_cast<double>(totalBytesExpectedToSend) * 100.0
                                     : 0.0;
  OrvantaCore::log().debug(kLog,
                           "urlSession task: %@, didSendBodyData bytesSent: %lld, totalBytesSent: "
                           "%lld, totalBytesExpectedToSend: %lld, percentComplete: %.3f",
                           description, bytesSent, totalBytesSent, totalBytesExpectedToSend,
                           percentComplete);
  if (auto d = delegate())
    d->sessionManager(*this, description, totalBytesSent, totalBytesExpectedToSend);
}

void BackgroundUploadSessionManager::didCompleteWithError(const URLSessionPtr&,
                                                          const URLSessionTaskPtr& task,
                                                          const ErrorPtr& error) {
  const std::string description = descriptionOr(*task, "");
  OrvantaCore::log().debug(kLog, "urlSession did complete task [%@] with error [%@]", description,
                           error ? error->localizedDescription() : std::string());
  std::optional<OrvantaPlatform::Data> body;
  ErrorPtr failure = error;
  // An entry without any bytes still gives a present but empty body. Only a missing entry leaves
  // the body unset, and missingResponseData is then used only if the session reported no error, so
  // the real cause is not hidden.
  if (EntryPtr found = entry(task)) {
    body = found->responseData;
  } else {
    OrvantaCore::log().debug(kLog, "missing response data for background auto upload task: %@",
                             description);
    if (!failure)
      failure = OrvantaPlatform::toError(BackgroundUploadSessionErrors::missingResponseData);
  }
  // The entry goes before the delegate is told, so the delegate can start an upload with an equal
  // request from its callback without getting uploadAlreadyExist. It is also removed when there is
  // no delegate.
  removeEntry(task);
  if (auto d = delegate()) d->sessionManager(*this, description, makeUploadResponse(body, failure));
}

std::shared_ptr<BackgroundUploadSessionManager>
BackgroundUploadSessionManagerFactory::createInstance(
    std::weak_ptr<BackgroundUploadSessionDelegate> delegate,
    OrvantaPlatform::URLSessionConfiguration config, URLSessionPtr urlSession) const {
  return BackgroundUploadSessionManager::make(std::move(delegate), std::move(config),
                                              std::move(urlSession));
}

}  // namespace OrvantaUploading
