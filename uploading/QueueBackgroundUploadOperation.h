#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/foundation/core/FileURLProvider.h"
#include "orvanta/foundation/networking/NetworkOperationBase.h"
#include "orvanta/foundation/networking/ResultOperation.h"
#include "orvanta/foundation/networking/RunnableConditions.h"
#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/net/URLSessionTask.h"
#include "orvanta/uploading/BackgroundUploadSessionManager.h"
#include "orvanta/uploading/UploadDestination.h"

namespace OrvantaUploading {

// Hands one file upload over to the background session manager: finds the
// destination, gets the file, builds the upload request, has the manager
// make a task under the upload identifier, resumes it and finishes. Its
// result is the task; the upload's own progress and outcome reach the
// manager's delegate under the same identifier.
//
// A cancel while the file provider is still at work ends the operation once,
// and nothing is handed over afterwards. A cancel after the hand-over leaves
// the background upload running; prepareForRetry() cancels it.
//
// Made only in a shared_ptr: the file provider's handler holds the operation.
class QueueBackgroundUploadOperation final
    : public OrvantaNetworking::ResultOperation<OrvantaPlatform::URLSessionTaskPtr>,
      public OrvantaNetworking::NetworkOperationBase {
 public:
  static constexpr const char* kIdentifier = "QueueBackgroundUploadOperation";

  // failedToCreateUploadTask and missingUploadFile carry the error that
  // caused them as the underlying error.
  enum class OperationError {
    failedToCreateUploadTask,
    missingUploadFile,
    missingUploadDestination
  };

  static std::shared_ptr<QueueBackgroundUploadOperation> make(
      std::shared_ptr<OrvantaCore::FileURLProvider> fileProvider,
      std::shared_ptr<UploadDestinationProvider> destinationProvider,
      std::string destinationFilename, std::shared_ptr<BackgroundUploadSessionManager> queueOn,
      std::string uploadIdentifier, OrvantaNetworking::AnyHashable operationIdentifier,
      OrvantaNetworking::RunnableConditions allowedConditions);

  const std::string& uploadIdentifier() const { return uploadIdentifier_; }
  const std::string& destinationFilename() const { return destinationFilename_; }
  // True once a task has been made for the upload (until prepareForRetry()):
  // from then on the session reports the upload's outcome.
  bool handedOver() const;

  std::string identifier() const override { return kIdentifier; }
  // Cancels a task an earlier run handed over, and is ready again.
  void prepareForRetry() override;

  // Clears delayOperationStart and announces the readiness, so that a queue
  // already holding the operation starts it.
  void resumeDelayedStart();

  void main() override;
  void cancel() override;

 private:
  QueueBackgroundUploadOperation(std::shared_ptr<OrvantaCore::FileURLProvider> fileProvider,
                                 std::shared_ptr<UploadDestinationProvider> destinationProvider,
                                 std::string destinationFilename,
                                 std::shared_ptr<BackgroundUploadSessionManager> queueOn,
                                 std::string uploadIdentifier,
                                 OrvantaNetworking::AnyHashable operationIdentifier,
                                 OrvantaNetworking::RunnableConditions allowedConditions);

  void queueBackgroundUpload(const std::filesystem::path& file,
                             const UploadDestination& destination);

  const std::shared_ptr<OrvantaCore::FileURLProvider> fileProvider_;
  const std::shared_ptr<UploadDestinationProvider> destinationProvider_;
  const std::string destinationFilename_;
  const std::shared_ptr<BackgroundUploadSessionManager> session_;
  const std::string uploadIdentifier_;

  // Orders the hand-over against cancel() on another thread.
  mutable std::mutex m_;
  OrvantaPlatform::URLSessionTaskPtr sessionUploadTask_;
};

}  // namespace OrvantaUploading

template <>
struct OrvantaPlatform::ErrorTraits<
    OrvantaUploading::QueueBackgroundUploadOperation::OperationError> {
  static constexpr std::string_view domain() {
    return "OrvantaUploading.QueueBackgroundUploadOperation.OperationError";
  }
  static long code(OrvantaUploading::QueueBackgroundUploadOperation::OperationError e) {
    return static_cast<long>(e);
  }
  static std::optional<std::string> description(
      OrvantaUploading::QueueBackgroundUploadOperation::OperationError) {
    return {};
  }
};
