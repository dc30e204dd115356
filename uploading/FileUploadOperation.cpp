#include "orvanta/uploading/FileUploadOperation.h"

#include <utility>

#include "orvanta/foundation/core/Logger.h"

namespace OrvantaUploading {

FileUploadOperation::FileUploadOperation(
    std::shared_ptr<OrvantaCore::FileURLProvider> fileProvider,
    std::shared_ptr<UploadDestinationProvider> destinationProvider, std::string destinationFilename,
    OrvantaPlatform::URLSessionPtr queueOn, OrvantaNetworking::AnyHashable operationIdentifier,
    OrvantaNetworking::RunnableConditions allowedConditions)
    : AbstractUploadOperation(std::move(destinationProvider), std::move(destinationFilename),
                              std::move(queueOn), std::move(operationIdentifier),
                              std::move(allowedConditions)),
      fileURLProvider_(std::move(fileProvider)) {}

std::shared_ptr<FileUploadOperation> FileUploadOperation::make(
    std::shared_ptr<OrvantaCore::FileURLProvider> fileProvider,
    std::shared_ptr<UploadDestinationProvider> destinationProvider, std::string destinationFilename,
    OrvantaPlatform::URLSessionPtr queueOn, OrvantaNetworking::AnyHashable operationIdentifier,
    OrvantaNetworking::RunnableConditions allowedConditions) {
  return std::shared_ptr<FileUploadOperation>(new FileUploadOperation(
      std::move(fileProvider), std::move(destinationProvider), std::move(destinationFilename),
      std::move(queueOn), std::move(operationIdentifier), std::move(allowedConditions)));
}

// The provider is told first, then the base class cancels.
void FileUploadOperation::cancel() {
  cleanupUploadFile();
  AbstractUploadOperation::cancel();
}

// Cleaning up before the base class prepares the retry means that the next attempt has to ask the
// provider for a file again.
void FileUploadOperation::prepareForRetry() {
  cleanupUploadFile();
  AbstractUploadOperation::prepareForRetry();
}

void FileUploadOperation::prepareUploadContent(ContentHandler then) {
  if (!fileURLProvider_) {
    then(OrvantaPlatform::toError(OperationError::missingFileURL));
    return;
  }
  fileURLProvider_->getFileURL(
      [then = std::move(then)](OrvantaPlatform::Result<std::filesystem::path> file) {
        if (!file) {
          // The cause is kept only in this log line, since the continuation gets the general
          // missingFileURL.
          OrvantaCore::log().error(OrvantaCore::UploadLogging::uploadOperation,
                                   "Missing file to upload. Error: %@", file.error());
          then(OrvantaPlatform::toError(OperationError::missingFileURL));
          return;
        }
        // Alternative 1 is the path, where DataUploadOperation fills alternative 0 with bytes.
        then(UploadContentType(std::in_place_index<1>, std::move(file).value()));
      });
}

void FileUploadOperation::cleanupUploadContent() {
  cleanupUploadFile();
}

// Does nothing without a provider, so the operation can be cancelled or retried even when it was
// built with null.
void FileUploadOperation::cleanupUploadFile() {
  if (fileURLProvider_) fileURLProvider_->cleanupFileURL();
}

}  // namespace OrvantaUploading
