#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvanta/foundation/networking/NetworkManager.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/uploading/BackgroundUploadSessionManager.h"
#include "orvanta/uploading/TQUploadingItem.h"
#include "orvanta/uploading/UploadResponse.h"

namespace OrvantaUploading {

class QueueBackgroundUploadOperation;

// Hears about uploads as items. Called on the coordinator's or the session's
// threads; an implementation only hands the work on.
class TQUploadSessionCoordinatorDelegate {
 public:
  virtual ~TQUploadSessionCoordinatorDelegate() = default;
  virtual void didCompleteUpload(const TQUploadingItemPtr& item,
                                 const UploadResponse& response) = 0;
  virtual void didProgressUpload(const TQUploadingItemPtr& item, std::int64_t totalBytesSent,
                                 std::int64_t totalBytesExpected) = 0;
  // The item's background upload operation is about to run.
  virtual void willStartUpload(const TQUploadingItemPtr& item) = 0;
};

// Connects the upload queue to the background session: turns each prepared
// item into a queue-background upload operation on the network-operation
// manager, counts, cancels, suspends and resumes the uploads, and turns the
// session manager's reports by identifier into reports about items.
//
// Scheduling, cancelling, suspending and resuming run synchronously on its
// serial queue "TQUploadSessionCoordinator.upload"; callers may hold their own
// queue while they wait (the coordinator never waits for theirs).
class TQUploadSessionCoordinator : public BackgroundUploadSessionDelegate,
                                   public std::enable_shared_from_this<TQUploadSessionCoordinator> {
 public:
  enum class State { active, suspended };

  static constexpr const char* kQueueLabel = "TQUploadSessionCoordinator.upload";

  // The main bundle identifier + ".uploading", computed once: the background
  // session's identifier and the tag of every operation the coordinator makes.
  static const std::string& sessionName();

  // Without a session manager one is made over a background configuration
  // named sessionName() with the shared container "group." + the main bundle
  // identifier. Either way the coordinator becomes the manager's delegate.
  static std::shared_ptr<TQUploadSessionCoordinator> make(
      std::shared_ptr<TQUploadingItemProvider> itemProvider,
      std::shared_ptr<OrvantaNetworking::NetworkManager> networkManager,
      std::shared_ptr<BackgroundUploadSessionManager> sessionManager = nullptr);

  std::shared_ptr<TQUploadSessionCoordinatorDelegate> delegate() const;
  void setDelegate(std::weak_ptr<TQUploadSessionCoordinatorDelegate> delegate);
  const std::shared_ptr<BackgroundUploadSessionManager>& sessionManager() const {
    return sessionMgr_;
  }
  State state() const;

  // The operations that have not handed their upload over yet plus the
  // session's tasks. An operation that has handed its upload over can stay
  // in the network manager after its task has ended and been reported; it no
  // longer counts, since nobody hears of its own end.
  int uploadsInFlight() const;
  // Ignored (logged) when the item has an operation that has not handed its
  // upload over yet, or a task; a missing file is reported at once as a
  // retriable completion. An operation that ends without handing the upload
  // over to the session (cancelled, or failed) is reported as the completion
  // of its cancel or its error, so that every scheduled upload reports once.
  void scheduleUpload(const TQUploadingItemPtr& item);
  // Cancels the item's operations and session tasks; each reports a
  // cancelled completion later.
  void cancelBackgroundUpload(const std::string& identifier);
  void suspendUploads();
  void resumeUploads();

  void sessionManager(BackgroundUploadSessionManager& manager, const std::string& identifier,
                      std::int64_t totalBytesSent, std::int64_t totalBytesExpected) override;
  void sessionManager(BackgroundUploadSessionManager& manager, const std::string& identifier,
                      const UploadResponse& response) override;

 private:
  TQUploadSessionCoordinator(std::shared_ptr<TQUploadingItemProvider> itemProvider,
                             std::shared_ptr<OrvantaNetworking::NetworkManager> networkManager,
                             std::shared_ptr<BackgroundUploadSessionManager> sessionManager);
  TQUploadingItemPtr resolve(const std::string& identifier) const;
  std::vector<std::shared_ptr<QueueBackgroundUploadOperation>> operationsBeforeHandOver() const;
  void reportUnhandedOver(const QueueBackgroundUploadOperation& operation,
                          const TQUploadingItemPtr& item);

  const std::shared_ptr<TQUploadingItemProvider> itemProvider_;
  const std::shared_ptr<OrvantaNetworking::NetworkManager> networkManager_;
  std::shared_ptr<BackgroundUploadSessionManager> sessionMgr_;
  const OrvantaPlatform::DispatchQueuePtr uploadQueue_;

  mutable std::mutex m_;
  std::weak_ptr<TQUploadSessionCoordinatorDelegate> delegate_;
  State state_ = State::active;
};

}  // namespace OrvantaUploading
