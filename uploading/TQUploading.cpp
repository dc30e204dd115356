#include "orvanta/uploading/TQUploading.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include "orvanta/foundation/core/Logger.h"
#include "orvanta/platform/system/NotificationCenter.h"
#include "orvanta/uploading/ProgressInfo.h"
#include "orvanta/uploading/UploadResponse.h"

namespace OrvantaUploading {

using OrvantaCore::UploadLogging;
using OrvantaPlatform::ErrorPtr;
using S = TQUploadingItemStatus;

namespace {

constexpr UploadLogging kLog = UploadLogging::tqUploading;

// The words of an error for an item's message: an upload error code's fixed
// text, else the error's own description, else the error written out with
// the errors beneath it ("nil" without an error).
std::string describe(const ErrorPtr& error) {
  if (!error) return "nil";
  // The raw code means something only within its own domain, so the domain is compared first. A
  // code that matches no known case falls through to the more general texts below.
  if (error->domain == OrvantaPlatform::ErrorTraits<UploadAPIError>::domain()) {
    if (auto code = uploadAPIErrorFromRawValue(error->code)) {
      return std::string(localizedDescription(*code));
    }
  }
  if (error->userInfo.contains(OrvantaPlatform::Error::kLocalizedDescriptionKey)) {
    return error->localizedDescription();
  }
  // The chain is walked outermost first, so an error A over B over C reads "A (caused by B)
  // (caused by C)".
  std::string text = error->debugDescription();
  for (auto cause = error->underlying; cause; cause = cause->underlying) {
    text += " (caused by " + cause->debugDescription() + ")";
  }
  return text;
}

// Both levels must match: a preparation error with another cause, or with none, is a final failure
// in finishPreparation, while this pair sends the item back to the waiting line.
bool isEntityNotInMemory(const ErrorPtr& error) {
  return OrvantaPlatform::isError(error, UploadError::preparation) &&
         OrvantaPlatform::isError(error->underlying, UploadPreparationError::entityNotInMemory);
}

}  // namespace

const std::shared_ptr<TQUploading>& TQUploading::instance() {
  // The shared pointer itself lives on the heap and is not deleted, so no destructor runs at
  // process exit while queued blocks or callbacks may still use the queue.
  static auto* queue = new std::shared_ptr<TQUploading>(make());
  return *queue;
}

std::shared_ptr<TQUploading> TQUploading::make() {
  // The constructor is private, which std::make_shared could not reach. The object must be owned
  // by a shared_ptr, because submit, initSession and the delegate calls use weak_from_this or
  // shared_from_this.
  return std::shared_ptr<TQUploading>(new TQUploading());
}

TQUploading::TQUploading()
    : accessQueue_(OrvantaPlatform::DispatchQueue::makeSerial(kAccessQueueLabel)) {}

void TQUploading::submit(std::function<void(TQUploading&)> block) {
  // A weak reference keeps waiting blocks from prolonging the queue's life. Once locked, it holds
  // the object for the whole block; if the object is gone, the block is dropped together with any
  // completion handler inside it.
  std::weak_ptr<TQUploading> weak = weak_from_this();
  accessQueue_->async([weak, block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  });
}

// --- public operations ------------------------------------------------------

bool TQUploading::isCurrentlyUploading() const {
  // The answer comes from the progress record, not from uploadsInProgress_, which holds just the
  // uploads that occupy a slot.
  return accessQueue_->syncResult([&] { return !progress_.processing.empty(); });
}

bool TQUploading::queueContentToShow() const {
  return accessQueue_->syncResult([&] { return !uploadsByID_.empty(); });
}

bool TQUploading::paused() const {
  return accessQueue_->syncResult([&] { return paused_; });
}

void TQUploading::setPaused(bool paused) {
  accessQueue_->sync([&] {
    // Setting the value it already has returns early, so the coordinator is not called again and
    // no state change is posted.
    if (!haveCoordinator("paused") || paused == paused_) return;
    paused_ = paused;
    if (paused) {
      pause();
    } else {
      resume();
    }
  });
}

float TQUploading::totalByteProgress() const {
  return accessQueue_->syncResult([&] { return progress_.totalFraction(); });
}

void TQUploading::initSession(std::shared_ptr<TQUploadingItemProvider> itemProvider,
                              std::shared_ptr<OrvantaNetworking::NetworkManager> networkManager,
                              std::shared_ptr<BackgroundUploadSessionManager> sessionManager) {
  accessQueue_->sync([&] {
    coordinator_ = TQUploadSessionCoordinator::make(
        std::move(itemProvider), std::move(networkManager), std::move(sessionManager));
    // The coordinator gets a weak reference, since this object owns the coordinator and a strong
    // one back would keep both alive. Only the coordinator is replaced here; registered items,
    // totals and retry counts stay as they are.
    coordinator_->setDelegate(weak_from_this());
  });
}

float TQUploading::percentCompleteByUploadID(const std::string& uploadID) const {
  return accessQueue_->syncResult([&] { return progress_.fractionCompleted(uploadID); });
}

float TQUploading::percentCompleteByDestinationURI(const std::string& destinationURI) const {
  return accessQueue_->syncResult(
      [&] { return progress_.fractionCompletedForDestination(destinationURI); });
}

void TQUploading::registerBackgroundCompletionHandler(std::function<void()> handler) {
  // The coordinator is read on the access queue; the manager guards its handler.
  auto coordinator = accessQueue_->syncResult([&] {
    return haveCoordinator("registerBackgroundCompletionHandler") ? coordinator_ : nullptr;
  });
  if (coordinator)
    coordinator->sessionManager()->setBackgroundCompletionHandler(std::move(handler));
}

void TQUploading::queueUploads(std::vector<TQUploadingItemPtr> items) {
  submit([items = std::move(items)](TQUploading& self) {
    if (!self.haveCoordinator("queueUploads")) return;
    // The whole batch is registered before the first item starts, so the totals posted with the
    // first start already cover it.
    for (const auto& item : items) self.enqueueItem(item);
    self.processQueue();
  });
}

void TQUploading::removeFinishedUpload(const std::string& identifier,
                                       std::function<void()> completionHandler) {
  submit([identifier, completionHandler = std::move(completionHandler)](TQUploading& self) {
    self.removeFinishedUploadOnQueue(identifier);
    // Removing an active upload frees its slot.
    self.processQueue();
    // The handler runs after the removal and after the next upload had its chance to start, and
    // also when the identifier was unknown.
    if (completionHandler) completionHandler();
  });
}

void TQUploading::cancelUpload(const std::string& identifier,
                               std::function<void()> completionHandler) {
  submit([identifier, completionHandler = std::move(completionHandler)](TQUploading& self) {
    if (!self.haveCoordinator("cancelUpload")) return;
    self.cancelUploadOnQueue(identifier);
    self.processQueue();
    // For an active upload this tells that the cancellation was requested, not that the transfer
    // has ended; the end arrives later through handleCompletion or finishPreparation.
    if (completionHandler) completionHandler();
  });
}

void TQUploading::cancelAll(std::optional<std::string> destination) {
  submit([destination = std::move(destination)](TQUploading& self) {
    if (!self.haveCoordinator("cancelAll")) return;
    self.cancelAllOnQueue(destination);
  });
}

void TQUploading::overrideDuplicate(const std::string& uploadID) {
  submit([uploadID](TQUploading& self) {
    if (!self.haveCoordinator("overrideDuplicate")) return;
    self.overrideDuplicateOnQueue(uploadID);
  });
}

std::shared_ptr<TQUploadSessionCoordinator> TQUploading::coordinator() const {
  return accessQueue_->syncResult([&] { return coordinator_; });
}

// --- the coordinator's reports ---------------------------------------------

void TQUploading::willStartUpload(const TQUploadingItemPtr& item) {
  // The delegate calls capture a strong reference, unlike submit, so a report that has arrived is
  // still handled. As the queue is serial, reports are handled in the order in which they were
  // queued.
  accessQueue_->async([self = shared_from_this(), item] { self->adoptUpload(item); });
}

void TQUploading::didProgressUpload(const TQUploadingItemPtr& item, std::int64_t totalBytesSent,
                                    std::int64_t totalBytesExpected) {
  accessQueue_->async([self = shared_from_this(), item, totalBytesSent, totalBytesExpected] {
    self->handleProgress(item, totalBytesSent, totalBytesExpected);
  });
}

void TQUploading::didCompleteUpload(const TQUploadingItemPtr& item,
                                    const UploadResponse& response) {
  accessQueue_->async(
      [self = shared_from_this(), item, response] { self->handleCompletion(item, response); });
}

// --- on the access queue ------------------------------------------------------

bool TQUploading::haveCoordinator(const char* operation) const {
  if (coordinator_) return true;
  OrvantaCore::log().error(kLog, "%@ does nothing before initSession has made a session.",
                           operation);
  return false;
}

void TQUploading::enqueueItem(const TQUploadingItemPtr& item) {
  const std::string identifier = item->uploadIdentifier();
  const std::string destination = item->destinationUri();
  const S status = item->status();
  if (uploadsByID_.contains(identifier)) return;
  uploadsByID_[identifier] = item;
  progress_.addUpload(identifier, item->fileSize(), destination);
  if (!isFinishedState(status) && !isPendingState(status)) {
    addWaiting(item);
    return;
  }
  progress_.finishUpload(identifier, destination, status);
  postProgressNotification(destination, identifier, progress_.fractionCompleted(identifier),
                           item->status(), std::nullopt);
}

void TQUploading::processQueue() {
  assert(accessQueue_->isCurrent());
  // Items that are recorded as finished at once are passed over here, in
  // turn, so that a long run of cancelled items takes no deeper a stack.
  while (coordinator_ && !uploadQueue_.empty()) {
    const int active =
        std::max(static_cast<int>(uploadsInProgress_.size()), coordinator_->uploadsInFlight());
    if (active >= maxConcurrentUploads_) return;
    TQUploadingItemPtr item = takeFirstWaiting();
    uploadsInProgress_.insert(item->uploadIdentifier());
    if (startUpload(item)) {
      accessQueue_->async([self = shared_from_this()] { self->processQueue(); });
      return;
    }
  }
}

bool TQUploading::startUpload(const TQUploadingItemPtr& item) {
  assert(accessQueue_->isCurrent());
  const std::string destination = item->destinationUri();
  const std::string identifier = item->uploadIdentifier();
  const S status = item->status();
  if (!isProgressState(status)) {
    progress_.finishUpload(identifier, destination, status);
    uploadEnded(identifier);
    return false;
  }
  if (status != S::duplicateOverride) item->updateStatus(S::preparing, std::nullopt);
  postProgressNotification(destination, identifier, 0, item->status(), std::nullopt);
  item->prepareForUpload([self = shared_from_this(), item](bool succeeded, ErrorPtr error) {
    self->accessQueue_->async([self, item, succeeded, error = std::move(error)] {
      self->finishPreparation(item, succeeded, error);
    });
  });
  return true;
}

void TQUploading::finishPreparation(const TQUploadingItemPtr& item, bool succeeded,
                                    const ErrorPtr& error) {
  const std::string destination = item->destinationUri();
  const std::string identifier = item->uploadIdentifier();
  if (succeeded || cancelling_.contains(identifier)) {
    if (succeeded) {
      OrvantaCore::log().debug(kLog, "successfully prepared image: %@",
                               item->filePath().value_or(""));
    }
    // Cancelled while it was prepared: it ends here, whatever the preparation gave.
    const S status = cancelling_.contains(identifier) ? S::canceled : item->status();
    if (!isFinishedState(status) && !isPendingState(status)) {
      if (coordinator_) coordinator_->scheduleUpload(item);
    } else {
      progress_.finishUpload(identifier, destination, status);
      uploadEnded(identifier);
      postProgressNotification(destination, identifier, 1, status, std::nullopt);
    }
  } else {
    const std::string message = describe(error);
    const bool retried = isEntityNotInMemory(error);
    const S next = retried ? nextRetryStatus(item) : S::error;
    item->updateStatus(next, message);
    if (retried) {
      if (auto it = progress_.processing.find(identifier); it != progress_.processing.end()) {
        progress_.updateUpload(identifier, destination, 0, it->second.bytesExpected);
      }
      uploadsInProgress_.erase(identifier);
      addWaiting(item);
    } else {
      progress_.finishUpload(identifier, destination, next);
      uploadEnded(identifier);
    }
  }
  processQueue();
}

// Brings a reported upload into the queue's books. An identifier not registered here, such as a
// transfer that the background session carried on, is registered and given a slot before its
// report is handled.
void TQUploading::adoptUpload(const TQUploadingItemPtr& item) {
  assert(accessQueue_->isCurrent());
  const std::string identifier = item->uploadIdentifier();
  if (!uploadsByID_.contains(identifier)) {
    OrvantaCore::log().debug(kLog, "Reconnecting background upload: %@", identifier);
    uploadsByID_[identifier] = item;
    uploadsInProgress_.insert(identifier);
  }
  // A cancelled upload's late reports do not make it "uploading" again.
  if (cancelling_.contains(identifier)) return;
  if (item->status() != S::uploading) item->updateStatus(S::uploading, std::nullopt);
}

void TQUploading::handleProgress(const TQUploadingItemPtr& item, std::int64_t sent,
                                 std::int64_t expected) {
  adoptUpload(item);
  if (cancelling_.contains(item->uploadIdentifier())) return;
  float fraction = static_cast<float>(sent) / static_cast<float>(expected);
  // The byte record is updated before the checks below, so even a report that posts nothing counts
  // towards the totals.
  progress_.updateUpload(item->uploadIdentifier(), item->destinationUri(), sent, expected);
  // An expected size of 0 gives infinity or NaN, and a negative one gives a negative fraction;
  // neither is posted, nor is a plain 0.
  if (!std::isfinite(fraction) || !(fraction > 0)) return;
  // The completion, not the progress, reports an upload whole.
  if (fraction == 1) fraction = 0.99f;
  postProgressNotification(item->destinationUri(), item->uploadIdentifier(), fraction,
                           item->status(), std::nullopt);
}

// Ends or restarts an upload according to its response. The slot is released up front; the retry
// branch takes it again, and the closing processQueue call fills whatever is free.
void TQUploading::handleCompletion(const TQUploadingItemPtr& item, const UploadResponse& response) {
  adoptUpload(item);
  const std::string identifier = item->uploadIdentifier();
  const std::string destination = item->destinationUri();
  uploadsInProgress_.erase(identifier);
  // A cancelled upload ends cancelled, unless it made it to the service.
  auto status = response.status();
  if (cancelling_.contains(identifier) && status != UploadResponse::Status::success) {
    status = UploadResponse::Status::cancelled;
  }

  // The upload is recorded and its slot freed before the notification, so that the posted totals
  // already include its end. The recorded status and the posted one are passed separately, as is
  // the fraction: 1 for success or cancellation, 0 for an error.
  auto finish = [&](S recorded, float posted, S postedStatus) {
    progress_.finishUpload(identifier, destination, recorded);
    uploadEnded(identifier);
    postProgressNotification(destination, identifier, posted, postedStatus, std::nullopt);
  };
  switch (status) {
    case UploadResponse::Status::success:
      if (response.albumImageUri()) {
        OrvantaCore::log().debug(kLog, "Upload success");
        item->updateStatus(S::success, response.albumImageUri());
      } else {
        OrvantaCore::log().error(kLog, "TQUploadResponse should provide a value");
        item->updateStatus(S::error, "Couldn't Verify Upload");
      }
      finish(S::success, 1, S::success);
      break;
    case UploadResponse::Status::cancelled:
      OrvantaCore::log().debug(kLog, "Upload cancelled");
      item->updateStatus(S::canceled, std::nullopt);
      finish(S::canceled, 1, S::canceled);
      break;
    case UploadResponse::Status::retriableError: {
      const S next = nextRetryStatus(item);
      // With the retries used up, a retriable failure ends just like a terminal one, with the
      // error's text as the item's message.
      if (next == S::error) {
        item->updateStatus(S::error, describe(response.error()));
        finish(S::error, 0, S::error);
        break;
      }
      OrvantaCore::log().debug(kLog, "Retrying Upload");
      item->updateStatus(next, std::nullopt);
      // The retry status is posted before startUpload, which replaces it with preparing right
      // away; observers would otherwise not see that a retry began.
      postProgressNotification(destination, identifier, 0, next, std::nullopt);
      // Restarted at once, and still one of the active uploads.
      uploadsInProgress_.insert(identifier);
      startUpload(item);
      break;
    }
    case UploadResponse::Status::terminalError:
      item->updateStatus(S::error, describe(response.error()));
      finish(S::error, 0, S::error);
      OrvantaCore::log().debug(kLog, "Upload Failed with error message: %@",
                               describe(response.error()));
      break;
  }
  processQueue();
}

// With a status of uploading at each failure, the count goes 0, 1, 2 and the results are
// uploadRetryingOnce, uploadRetryingTwice and error, which makes three attempts in all. The call
// itself advances the count, so it must be made once per failure.
TQUploadingItemStatus TQUploading::nextRetryStatus(const TQUploadingItemPtr& item) {
  // The queue's own count decides, so that an item which shows "uploading"
  // at every report still runs out of retries; a status that says more
  // counts as well.
  int& count = retries_[item->uploadIdentifier()];
  int step = count;
  switch (item->status()) {
    // The queue itself sets preparing (or, for an overridden duplicate,
    // leaves duplicateOverride) before each preparation.
    case S::uploading:
    case S::preparing:
    case S::duplicateOverride:
      break;
    case S::uploadRetryingOnce:
      // An item that already shows its first retry counts as having failed once, even when no
      // count is stored: step 0 becomes 1 and the result is uploadRetryingTwice.
      step = std::max(step, 1);
      break;
    default:
      // Any other status, uploadRetryingTwice among them, leaves no retry.
      step = 2;
  }
  count = step + 1;
  if (step == 0) return S::uploadRetryingOnce;
  if (step == 1) return S::uploadRetryingTwice;
  return S::error;
}

// Erasing an absent identifier does nothing, so this is fine for an upload in any phase. Dropping
// the retry count gives a later upload under the same identifier its full retries, and dropping
// the cancel mark lets its reports count again.
void TQUploading::uploadEnded(const std::string& identifier) {
  uploadsInProgress_.erase(identifier);
  retries_.erase(identifier);
  cancelling_.erase(identifier);
}

// Callers must have checked that a coordinator exists. A waiting item is marked canceled but left
// in uploadQueue_, where startUpload drops it when its turn comes.
void TQUploading::cancelUploadOnQueue(const std::string& identifier) {
  assert(accessQueue_->isCurrent());
  if (uploadsInProgress_.contains(identifier)) {
    // The upload keeps its slot until its cancelled completion (or, while it
    // is being prepared, the preparation's end) arrives.
    coordinator_->cancelBackgroundUpload(identifier);
    cancelling_.insert(identifier);
  }
  // An upload that has already ended keeps its outcome; a late cancel does not turn a success into
  // canceled.
  if (progress_.completed.contains(identifier)) return;
  auto it = uploadsByID_.find(identifier);
  if (it == uploadsByID_.end()) return;
  it->second->updateStatus(S::canceled, std::nullopt);
  progress_.finishUpload(identifier, it->second->destinationUri(), S::canceled);
}

void TQUploading::cancelAllOnQueue(const std::optional<std::string>& destination) {
  const bool wasPaused = paused_;
  if (!wasPaused) {
    paused_ = true;
    pause();
  }
  auto matches = [&](const TQUploadingItemPtr& item) {
    return !destination || (item && item->destinationUri() == *destination);
  };
  for (const auto& identifier : std::set<std::string>(uploadsInProgress_)) {
    auto it = uploadsByID_.find(identifier);
    if (!destination || (it != uploadsByID_.end() && matches(it->second))) {
      cancelUploadOnQueue(identifier);
    }
  }
  for (const auto& waiting : std::vector<WaitingUpload>(uploadQueue_.begin(), uploadQueue_.end())) {
    if (matches(waiting.item)) cancelUploadOnQueue(waiting.identifier);
  }
  if (!wasPaused) {
    paused_ = false;
    resume();
  }
  postStateChangedNotification();
  // The cancelled queued items are recorded as they come up.
  processQueue();
}

void TQUploading::removeFinishedUploadOnQueue(const std::string& identifier) {
  assert(accessQueue_->isCurrent());
  auto it = uploadsByID_.find(identifier);
  if (it == uploadsByID_.end()) return;
  TQUploadingItemPtr item = std::move(it->second);
  uploadsByID_.erase(it);
  progress_.removeUpload(identifier, item->destinationUri());
  uploadEnded(identifier);
  removeWaiting(identifier);
  postStateChangedNotification();
}

void TQUploading::overrideDuplicateOnQueue(const std::string& identifier) {
  auto it = uploadsByID_.find(identifier);
  if (it == uploadsByID_.end() || it->second->status() != S::duplicate) return;
  TQUploadingItemPtr item = it->second;
  item->updateStatus(S::duplicateOverride, "overriding duplicate warning");
  progress_.addUpload(identifier, item->fileSize(), item->destinationUri());
  retries_.erase(identifier);
  const int active =
      std::max(static_cast<int>(uploadsInProgress_.size()), coordinator_->uploadsInFlight());
  if (active >= maxConcurrentUploads_) {
    // Next in line, so that the limit holds.
    addWaiting(item, true);
    return;
  }
  uploadsInProgress_.insert(identifier);
  if (!startUpload(item)) processQueue();
}

void TQUploading::addWaiting(const TQUploadingItemPtr& item, bool first) {
  const auto at = first ? uploadQueue_.begin() : uploadQueue_.end();
  const auto placed = uploadQueue_.insert(at, WaitingUpload{item->uploadIdentifier(), item});
  waitingByID_.emplace(placed->identifier, placed);
}

TQUploadingItemPtr TQUploading::takeFirstWaiting() {
  const auto first = uploadQueue_.begin();
  auto [from, to] = waitingByID_.equal_range(first->identifier);
  for (auto it = from; it != to; ++it) {
    if (it->second == first) {
      waitingByID_.erase(it);
      break;
    }
  }
  TQUploadingItemPtr item = std::move(first->item);
  uploadQueue_.erase(first);
  return item;
}

void TQUploading::removeWaiting(const std::string& identifier) {
  auto [from, to] = waitingByID_.equal_range(identifier);
  for (auto it = from; it != to; ++it) uploadQueue_.erase(it->second);
  waitingByID_.erase(from, to);
}

// Leaves paused_ to the callers, setPaused and cancelAllOnQueue, which set it first and have
// checked that a coordinator exists. The same holds for resume.
void TQUploading::pause() {
  assert(accessQueue_->isCurrent());
  coordinator_->suspendUploads();
  postStateChangedNotification();
}

void TQUploading::resume() {
  assert(accessQueue_->isCurrent());
  coordinator_->resumeUploads();
  postStateChangedNotification();
}

void TQUploading::postProgressNotification(const std::string& destinationUri,
                                           const std::string& itemIdentifier, float currentProgress,
                                           S currentStatus,
                                           std::optional<std::string> errorMessage) {
  auto info =
      ProgressInfo::make(progress_.totalFraction(), destinationUri,
                         progress_.fractionCompletedForDestination(destinationUri), itemIdentifier,
                         currentProgress, currentStatus, std::move(errorMessage));
  info->notifyProgress();
  postStateChangedNotification();
}

void TQUploading::postStateChangedNotification() {
  // The block captures nothing, so it can run after this object is gone, and the notification
  // carries no state: observers query the getters.
  OrvantaPlatform::DispatchQueue::main()->async([] {
    OrvantaPlatform::NotificationCenter::defaultCenter().post(stateChangedNotificationName);
  });
}

}  // namespace OrvantaUploading
