/*
 * Hands a file to a background upload session and finishes as soon as the task is started, with
 * that task as the result, not when the upload ends. main resolves the destination, then the file,
 * and queueBackgroundUpload builds the request and creates the task. m_ guards sessionUploadTask_,
 * which the handover, cancel, prepareForRetry and handedOver share.
 */
#include "orvanta/uploading/QueueBackgroundUploadOperation.h"

#include <utility>

#include "orvanta/foundation/core/Logger.h"
#include "orvanta/foundation/networking/NetworkError.h"
#include "orvanta/platform/net/URL.h"
#include "orvanta/uploading/UploadRequest.h"

namespace OrvantaUploading {

using OrvantaCore::UploadLogging;
using OrvantaPlatform::URLSessionTaskPtr;

// Either provider may be null, and main then finishes with the matching error. The session must
// not be null, since it is used as it is.
QueueBackgroundUploadOperation::QueueBackgroundUploadOperation(
    std::shared_ptr<OrvantaCore::FileURLProvider> fileProvider,
    std::shared_ptr<UploadDestinationProvider> destinationProvider, std::string destinationFilename,
    std::shared_ptr<BackgroundUploadSessionManager> queueOn, std::string uploadIdentifier,
    OrvantaNetworking::AnyHashable operationIdentifier,
    OrvantaNetworking::RunnableConditions allowedConditions)
    : NetworkOperationBase(std::move(operationIdentifier), std::move(allowedConditions)),
      fileProvider_(std::move(fileProvider)),
      destinationProvider_(std::move(destinationProvider)),
      destinationFilename_(std::move(destinationFilename)),
      session_(std::move(queueOn)),
      uploadIdentifier_(std::move(uploadIdentifier)) {}

std::shared_ptr<QueueBackgroundUploadOperation> QueueBackgroundUploadOperation::make(
    std::shared_ptr<OrvantaCore::FileURLProvider> fileProvider,
    std::shared_ptr<UploadDestinationProvider> destinationProvider, std::string destinationFilename,
    std::shared_ptr<BackgroundUploadSessionManager> queueOn, std::string uploadIdentifier,
    OrvantaNetworking::AnyHashable operationIdentifier,
    OrvantaNetworking::RunnableConditions allowedConditions) {
  return std::shared_ptr<QueueBackgroundUploadOperation>(new QueueBackgroundUploadOperation(
      std::move(fileProvider), std::move(destinationProvider), std::move(destinationFilename),
      std::move(queueOn), std::move(uploadIdentifier), std::move(operationIdentifier),
      std::move(allowedConditions)));
}

// The destination comes first, so without one the file provider is never asked for a file.
void QueueBackgroundUploadOperation::main() {
  auto destination =
      destinationProvider_ ? destinationProvider_->uploadDestination() : std::nullopt;
  if (!destination) {
    OrvantaCore::log().error(UploadLogging::uploadOperation, "Missing upload destination.");
    finishWithResult(OrvantaPlatform::toError(OperationError::missingUploadDestination));
    return;
  }
  if (!fileProvider_) {
    finishWithResult(OrvantaPlatform::toError(OperationError::missingUploadFile));
    return;
  }
  // The callback owns a reference to the operation and a copy of the destination, so both remain
  // valid if the file arrives after main has returned. Until then the operation is unfinished.
  auto self = std::static_pointer_cast<QueueBackgroundUploadOperation>(shared_from_this());
  fileProvider_->getFileURL(
      [self, destination = *destination](OrvantaPlatform::Result<std::filesystem::path> file) {
        // A cancel has finished the operation already.
        if (self->isCancelled()) return;
        if (!file) {
          self->finishWithResult(
              OrvantaPlatform::toError(OperationError::missingUploadFile, file.error()));
          return;
        }
        self->queueBackgroundUpload(*file, destination);
      });
}

void QueueBackgroundUploadOperation::queueBackgroundUpload(const std::filesystem::path& file,
                                                           const UploadDestination& destination) {
  OrvantaCore::log().debug(UploadLogging::uploadOperation,
                           "Queuing background upload operation for [%@]...", destinationFilename_);
  auto request = TQAPI::uploadRequest(destination, destinationFilename_);
  if (!request) {
    OrvantaCore::log().error(UploadLogging::uploadOperation, "Failed to create upload request: %@",
                             request.error());
    // The result carries only invalidParameter; the underlying reason goes to the log.
    finishWithResult(OrvantaPlatform::toError(OrvantaNetworking::NetworkError::invalidParameter));
    return;
  }
  std::optional<OrvantaPlatform::Result<URLSessionTaskPtr>> task;
  {
    // The cancel check, the creation of the task and its storing form one step under m_. A
    // concurrent cancel therefore either is noticed here, before a task exists, or finds the
    // stored task and cancels it.
    std::lock_guard lock(m_);
    // A cancel that came meanwhile has finished the operation; hand nothing over.
    if (isCancelled()) return;
    task = session_->uploadTask(*request, OrvantaPlatform::URL::fileURL(file.string()),
                                uploadIdentifier_);
    if (*task) {
      (**task)->resume();
      sessionUploadTask_ = **task;
    }
  }
  // Finishing happens after the lock is released, on failure as on success, so code that it sets
  // off can call handedOver(), which takes m_.
  if (!*task) {
    finishWithResult(
        OrvantaPlatform::toError(OperationError::failedToCreateUploadTask, task->error()));
    return;
  }
  finishWithResult(std::move(task));
}

// Stays true after a cancel, which leaves the stored task in place; prepareForRetry is what resets
// it.
bool QueueBackgroundUploadOperation::handedOver() const {
  std::lock_guard lock(m_);
  return sessionUploadTask_ != nullptr;
}

// The base class is told first, so that a handover waiting for m_ sees the cancel once it gets the
// lock. An operation that is not executing needs nothing more: if it has already finished, its
// upload task is left running.
void QueueBackgroundUploadOperation::cancel() {
  ResultOperation::cancel();
  URLSessionTaskPtr task;
  {
    std::lock_guard lock(m_);
    if (state() != OperationState::executing) return;
    task = sessionUploadTask_;
  }
  // There is no task yet when the cancel comes while the file is still being fetched; the
  // operation is finished all the same, and the file callback then returns early.
  if (task) task->cancel();
  finish();
}

// Brings the operation back to ready for another run. The old task is taken out under the lock and
// cancelled outside it, so the earlier upload does not go on beside the new one, and the old
// result is cleared before the state changes become visible.
void QueueBackgroundUploadOperation::prepareForRetry() {
  resetRetryCounters();
  URLSessionTaskPtr task;
  {
    std::lock_guard lock(m_);
    task = std::exchange(sessionUploadTask_, nullptr);
  }
  if (task) task->cancel();
  clearResult();
  setState(OperationState::finished);
  setState(OperationState::ready);
}

// The flag is cleared before the change of kIsReady is announced, so an observer that checks
// readiness on that notice no longer finds the delay set.
void QueueBackgroundUploadOperation::resumeDelayedStart() {
  setDelayOperationStart(false);
  willChangeValue(kIsReady);
  didChangeValue(kIsReady);
}

}  // namespace OrvantaUploading
