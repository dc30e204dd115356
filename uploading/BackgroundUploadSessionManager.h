#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/net/URLSession.h"
#include "orvanta/uploading/UploadResponse.h"

namespace OrvantaUploading {

class BackgroundUploadSessionManager;

// Receives the progress and the outcome of each upload, by the identifier
// its task was given. Called on the session's delegate queue.
class BackgroundUploadSessionDelegate {
 public:
  virtual ~BackgroundUploadSessionDelegate() = default;
  virtual void sessionManager(BackgroundUploadSessionManager& manager,
                              const std::string& didProgressUploadFor, std::int64_t totalBytesSent,
                              std::int64_t totalBytesExpected) = 0;
  virtual void sessionManager(BackgroundUploadSessionManager& manager,
                              const std::string& didCompleteUploadFor,
                              const UploadResponse& response) = 0;
};

enum class BackgroundUploadSessionErrors {
  fileDoesNotExist,
  missingResponseData,
  uploadAlreadyExist
};

// Owns one upload session, keeps a table of its upload tasks with the answer
// bytes each has received, and reports each upload's progress and outcome
// to its delegate. Here the session is an ordinary URL session in this
// process: nothing outlives the process, so a session made by the manager
// holds no earlier tasks. A session that does (one handed in) has its upload
// tasks adopted into the table once it lists them.
//
// The table is behind a reader/writer lock: reads share it; changes, and the
// messages sent to all tasks, hold it alone. The task calls made under it
// never call a delegate synchronously (the URL session reports later, on its
// delegate queue).
//
// Keep it in a shared_ptr (make()): the session holds it weakly as its
// delegate.
class BackgroundUploadSessionManager
    : public OrvantaPlatform::URLSessionDelegate,
      public std::enable_shared_from_this<BackgroundUploadSessionManager> {
 public:
  static constexpr double timeoutIntervalForRequest = 300;

  // Cellular access allowed, a request time-out of 300 s, not discretionary,
  // launch events sent, waiting for connectivity; no shared container. The
  // flags mean nothing here and are kept as values.
  static OrvantaPlatform::URLSessionConfiguration createBackgroundSessionConfig(
      const std::string& urlSessionName);

  // Uses urlSession when given (its delegate stays what it was), otherwise
  // makes one with config and this manager as its delegate. Then asks the
  // session for its tasks and adopts the upload tasks among them.
  static std::shared_ptr<BackgroundUploadSessionManager> make(
      std::weak_ptr<BackgroundUploadSessionDelegate> delegate,
      OrvantaPlatform::URLSessionConfiguration config,
      OrvantaPlatform::URLSessionPtr urlSession = nullptr);
  ~BackgroundUploadSessionManager() override;
  BackgroundUploadSessionManager(const BackgroundUploadSessionManager&) = delete;
  BackgroundUploadSessionManager& operator=(const BackgroundUploadSessionManager&) = delete;

  // Called once, on the delegate queue, when the session reports that all its
  // events have been delivered; then cleared.
  std::function<void()> backgroundCompletionHandler() const;
  void setBackgroundCompletionHandler(std::function<void()> handler);
  std::shared_ptr<BackgroundUploadSessionDelegate> delegate() const;
  void setDelegate(std::weak_ptr<BackgroundUploadSessionDelegate> delegate);
  const OrvantaPlatform::URLSessionConfiguration& urlSessionConfig() const { return config_; }
  const OrvantaPlatform::URLSessionPtr& urlSession() const { return urlSession_; }

  // The entries of the table.
  int taskCount() const;
  // A new upload task of the file, not yet resumed, described by identifier.
  // Fails with fileDoesNotExist (nothing in the table changes) or, when a
  // task made with an equal request is in the table, uploadAlreadyExist.
  OrvantaPlatform::Result<OrvantaPlatform::URLSessionTaskPtr> uploadTask(
      const OrvantaPlatform::URLRequest& request, const OrvantaPlatform::URL& fromFile,
      const std::string& identifier);
  // True when some task's description is exactly identifier.
  bool hasTask(const std::string& identifier) const;
  // These send the message to the tasks and leave the table alone: entries
  // leave it only when their task completes.
  void cancelTask(const std::string& identifier);
  void cancelAllTasks();
  void pauseAllTasks();
  void resumeAllTasks();
  void invalidateAndCancel();

  // The session's events.
  void didFinishEventsForBackgroundSession(const OrvantaPlatform::URLSessionPtr& session) override;
  void didBecomeInvalid(const OrvantaPlatform::URLSessionPtr& session,
                        const OrvantaPlatform::ErrorPtr& error) override;
  void didReceiveData(const OrvantaPlatform::URLSessionPtr& session,
                      const OrvantaPlatform::URLSessionTaskPtr& task,
                      const OrvantaPlatform::Data& data) override;
  void didCompleteWithError(const OrvantaPlatform::URLSessionPtr& session,
                            const OrvantaPlatform::URLSessionTaskPtr& task,
                            const OrvantaPlatform::ErrorPtr& error) override;
  void didSendBodyData(const OrvantaPlatform::URLSessionPtr& session,
                       const OrvantaPlatform::URLSessionTaskPtr& task, std::int64_t bytesSent,
                       std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) override;

 private:
  // One task and the answer bytes it has received; the bytes are touched only
  // on the session's delegate queue.
  struct UploadTaskEntry {
    OrvantaPlatform::URLSessionTaskPtr urlTask;
    OrvantaPlatform::Data responseData;
  };
  using EntryPtr = std::shared_ptr<UploadTaskEntry>;

  BackgroundUploadSessionManager(std::weak_ptr<BackgroundUploadSessionDelegate> delegate,
                                 OrvantaPlatform::URLSessionConfiguration config);
  void adoptExistingTasks();
  // Under the exclusive lock.
  EntryPtr entryAddingIfMissing(const OrvantaPlatform::URLSessionTaskPtr& task);
  void removeEntry(const OrvantaPlatform::URLSessionTaskPtr& task);
  EntryPtr entry(const OrvantaPlatform::URLSessionTaskPtr& task) const;
  void forEachTask(const std::function<void(OrvantaPlatform::URLSessionTask&)>& message);

  const OrvantaPlatform::URLSessionConfiguration config_;
  OrvantaPlatform::URLSessionPtr urlSession_;

  mutable std::mutex m_;
  std::weak_ptr<BackgroundUploadSessionDelegate> delegate_;
  std::function<void()> backgroundCompletionHandler_;

  // The task table, by task identifier.
  mutable std::shared_mutex tableLock_;
  std::map<std::int64_t, EntryPtr> taskEntries_;
};

// Makes managers; a seam for whoever builds one.
class BackgroundUploadSessionManagerFactory {
 public:
  std::shared_ptr<BackgroundUploadSessionManager> createInstance(
      std::weak_ptr<BackgroundUploadSessionDelegate> delegate,
      OrvantaPlatform::URLSessionConfiguration config,
      OrvantaPlatform::URLSessionPtr urlSession = nullptr) const;
};

}  // namespace OrvantaUploading

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaUploading::BackgroundUploadSessionErrors> {
  static constexpr std::string_view domain() {
    return "OrvantaUploading.BackgroundUploadSessionErrors";
  }
  static long code(OrvantaUploading::BackgroundUploadSessionErrors e) {
    return static_cast<long>(e);
  }
  static std::optional<std::string> description(OrvantaUploading::BackgroundUploadSessionErrors) {
    return {};
  }
};
