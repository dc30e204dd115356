#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvanta/foundation/networking/NetworkManager.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/uploading/BackgroundUploadSessionManager.h"
#include "orvanta/uploading/TQUploadProgress.h"
#include "orvanta/uploading/TQUploadSessionCoordinator.h"
#include "orvanta/uploading/TQUploadingItem.h"

namespace OrvantaUploading {

// The process-wide queue of background uploads. It registers the items it is
// given, keeps at most three uploads active, has each item prepare its file,
// hands prepared items to its session coordinator, follows their progress
// and outcome (setting each item's status, retrying a retriable failure at
// most twice), keeps the byte and count totals and posts
// "TQUploadingTotalProgressNotification" (a ProgressInfo) and
// "TQUploadingStateChanged" from the main queue.
//
// Its state lives on the serial queue "TQUploading.accessQueue"; getters,
// initSession and the paused setter wait for it, the other calls are queued
// on it. Calls into the coordinator wait for the coordinator's queue while
// the access queue is held, never the other way round. Until initSession has
// run, the calls that need the coordinator do nothing but log a line.
class TQUploading : public TQUploadSessionCoordinatorDelegate,
                    public std::enable_shared_from_this<TQUploading> {
 public:
  static constexpr const char* stateChangedNotificationName = "TQUploadingStateChanged";
  static constexpr const char* kAccessQueueLabel = "TQUploading.accessQueue";

  // Made on first use, never released.
  static const std::shared_ptr<TQUploading>& instance();
  // A queue of its own, apart from instance().
  static std::shared_ptr<TQUploading> make();

  bool isCurrentlyUploading() const;
  bool queueContentToShow() const;
  bool paused() const;
  void setPaused(bool paused);
  // Bytes done of those expected, 1 while nothing is expected.
  float totalByteProgress() const;
  // A new coordinator, replacing any earlier one, with this queue as its
  // delegate.
  void initSession(std::shared_ptr<TQUploadingItemProvider> itemProvider,
                   std::shared_ptr<OrvantaNetworking::NetworkManager> networkManager,
                   std::shared_ptr<BackgroundUploadSessionManager> sessionManager = nullptr);
  float percentCompleteByUploadID(const std::string& uploadID) const;
  float percentCompleteByDestinationURI(const std::string& destinationURI) const;
  // Becomes the background completion handler of the coordinator's session.
  void registerBackgroundCompletionHandler(std::function<void()> handler);

  // Items whose identifier the queue holds already are skipped.
  void queueUploads(std::vector<TQUploadingItemPtr> items);
  // Forgets the upload, whatever its status; then the handler, on the
  // access queue.
  void removeFinishedUpload(const std::string& identifier,
                            std::function<void()> completionHandler = nullptr);
  void cancelUpload(const std::string& identifier,
                    std::function<void()> completionHandler = nullptr);
  // Every upload, or those of one destination.
  void cancelAll(std::optional<std::string> destination = std::nullopt);
  // Uploads an item whose status is duplicate after all.
  void overrideDuplicate(const std::string& uploadID);

  std::shared_ptr<TQUploadSessionCoordinator> coordinator() const;

  void didCompleteUpload(const TQUploadingItemPtr& item, const UploadResponse& response) override;
  void didProgressUpload(const TQUploadingItemPtr& item, std::int64_t totalBytesSent,
                         std::int64_t totalBytesExpected) override;
  void willStartUpload(const TQUploadingItemPtr& item) override;

 private:
  TQUploading();

  // Each runs only on the access queue.
  bool haveCoordinator(const char* operation) const;
  void enqueueItem(const TQUploadingItemPtr& item);
  void processQueue();
  // False when the item was no longer in progress and was recorded as
  // finished at once.
  bool startUpload(const TQUploadingItemPtr& item);
  void finishPreparation(const TQUploadingItemPtr& item, bool succeeded,
                         const OrvantaPlatform::ErrorPtr& error);
  void adoptUpload(const TQUploadingItemPtr& item);
  void handleProgress(const TQUploadingItemPtr& item, std::int64_t sent, std::int64_t expected);
  void handleCompletion(const TQUploadingItemPtr& item, const UploadResponse& response);
  void cancelUploadOnQueue(const std::string& identifier);
  void removeFinishedUploadOnQueue(const std::string& identifier);
  void overrideDuplicateOnQueue(const std::string& identifier);
  void cancelAllOnQueue(const std::optional<std::string>& destination);
  void pause();
  void resume();
  // The waiting items, first in, first out (first puts the item ahead of all).
  void addWaiting(const TQUploadingItemPtr& item, bool first = false);
  TQUploadingItemPtr takeFirstWaiting();
  // Every waiting item of that identifier leaves the queue.
  void removeWaiting(const std::string& identifier);
  // The status a retriable failure moves the item to.
  TQUploadingItemStatus nextRetryStatus(const TQUploadingItemPtr& item);
  // The upload has ended: it leaves the active set and its retry count.
  void uploadEnded(const std::string& identifier);
  void postProgressNotification(const std::string& destinationUri,
                                const std::string& itemIdentifier, float currentProgress,
                                TQUploadingItemStatus currentStatus,
                                std::optional<std::string> errorMessage);
  void postStateChangedNotification();
  // Runs block on the access queue, if the queue still exists then.
  void submit(std::function<void(TQUploading&)> block);

  const OrvantaPlatform::DispatchQueuePtr accessQueue_;
  std::shared_ptr<TQUploadSessionCoordinator> coordinator_;
  const int maxConcurrentUploads_ = 3;
  bool paused_ = false;
  TQUploadProgress progress_;
  std::map<std::string, TQUploadingItemPtr> uploadsByID_;
  struct WaitingUpload {
    std::string identifier;
    TQUploadingItemPtr item;
  };
  // Items waiting to start, and where each identifier's entries are, so that
  // a removal does not walk the queue.
  std::list<WaitingUpload> uploadQueue_;
  std::unordered_multimap<std::string, std::list<WaitingUpload>::iterator> waitingByID_;
  std::set<std::string> uploadsInProgress_;
  // Retriable failures of each upload since it last started afresh.
  std::map<std::string, int> retries_;
  // Active uploads cancelled, whose end has not been reported yet.
  std::set<std::string> cancelling_;
};

}  // namespace OrvantaUploading
