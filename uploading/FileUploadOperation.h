#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/foundation/core/FileURLProvider.h"
#include "orvanta/uploading/AbstractUploadOperation.h"

namespace OrvantaUploading {

// Uploads a file obtained from a file provider, streamed from disk. The
// provider is told to clean up when the task ends, on cancel and on retry
// (possibly more than once). Made only in a shared_ptr: the running task
// holds the operation.
class FileUploadOperation final : public AbstractUploadOperation {
 public:
  static constexpr const char* kIdentifier = "FileUploadOperation";

  // Reported for a null provider and for a provider that fails to give a path.
  enum class OperationError { missingFileURL };

  static std::shared_ptr<FileUploadOperation> make(
      std::shared_ptr<OrvantaCore::FileURLProvider> fileProvider,
      std::shared_ptr<UploadDestinationProvider> destinationProvider,
      std::string destinationFilename, OrvantaPlatform::URLSessionPtr queueOn,
      OrvantaNetworking::AnyHashable operationIdentifier,
      OrvantaNetworking::RunnableConditions allowedConditions);

  const std::shared_ptr<OrvantaCore::FileURLProvider>& fileURLProvider() const {
    return fileURLProvider_;
  }

  std::string identifier() const override { return kIdentifier; }
  void cancel() override;
  void prepareForRetry() override;

 protected:
  void prepareUploadContent(ContentHandler then) override;
  void cleanupUploadContent() override;

 private:
  FileUploadOperation(std::shared_ptr<OrvantaCore::FileURLProvider> fileProvider,
                      std::shared_ptr<UploadDestinationProvider> destinationProvider,
                      std::string destinationFilename, OrvantaPlatform::URLSessionPtr queueOn,
                      OrvantaNetworking::AnyHashable operationIdentifier,
                      OrvantaNetworking::RunnableConditions allowedConditions);

  // Safe to repeat only as far as the provider accepts repeated cleanup calls, as the paths into
  // it can overlap.
  void cleanupUploadFile();

  // Set once at construction and possibly null; both uses in the class check for that.
  const std::shared_ptr<OrvantaCore::FileURLProvider> fileURLProvider_;
};

}  // namespace OrvantaUploading

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaUploading::FileUploadOperation::OperationError> {
  static constexpr std::string_view domain() {
    return "OrvantaUploading.FileUploadOperation.OperationError";
  }
  // Codes follow the declaration order, starting with 0 for missingFileURL, and are told apart
  // from those of DataUploadOperation by the domain.
  static long code(OrvantaUploading::FileUploadOperation::OperationError e) {
    return static_cast<long>(e);
  }
  static std::optional<std::string> description(
      OrvantaUploading::FileUploadOperation::OperationError) {
    return {};
  }
};
