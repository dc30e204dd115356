#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/foundation/core/DataProvider.h"
#include "orvanta/uploading/AbstractUploadOperation.h"

namespace OrvantaUploading {

// Uploads bytes obtained from a data provider. A provider that answers after
// the operation was cancelled or released delivers nothing. Made only in a
// shared_ptr: the running task holds the operation.
class DataUploadOperation final : public AbstractUploadOperation {
 public:
  static constexpr const char* kIdentifier = "DataUploadOperation";

  // Covers a null provider as well as one that answered with an error.
  enum class OperationError { missingUploadData };

  static std::shared_ptr<DataUploadOperation> make(
      std::shared_ptr<OrvantaCore::DataProvider> dataProvider,
      std::shared_ptr<UploadDestinationProvider> destinationProvider,
      std::string destinationFilename, OrvantaPlatform::URLSessionPtr queueOn,
      OrvantaNetworking::AnyHashable operationIdentifier,
      OrvantaNetworking::RunnableConditions allowedConditions);

  const std::shared_ptr<OrvantaCore::DataProvider>& dataProvider() const { return dataProvider_; }

  std::string identifier() const override { return kIdentifier; }

 protected:
  void prepareUploadContent(ContentHandler then) override;

 private:
  DataUploadOperation(std::shared_ptr<OrvantaCore::DataProvider> dataProvider,
                      std::shared_ptr<UploadDestinationProvider> destinationProvider,
                      std::string destinationFilename, OrvantaPlatform::URLSessionPtr queueOn,
                      OrvantaNetworking::AnyHashable operationIdentifier,
                      OrvantaNetworking::RunnableConditions allowedConditions);

  // May be null, which is found only when the content is prepared, not at construction.
  const std::shared_ptr<OrvantaCore::DataProvider> dataProvider_;
};

}  // namespace OrvantaUploading

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaUploading::DataUploadOperation::OperationError> {
  static constexpr std::string_view domain() {
    return "OrvantaUploading.DataUploadOperation.OperationError";
  }
  // The code is the enumerator's position, so missingUploadData is 0; a case inserted before it
  // would renumber it.
  static long code(OrvantaUploading::DataUploadOperation::OperationError e) {
    return static_cast<long>(e);
  }
  static std::optional<std::string> description(
      OrvantaUploading::DataUploadOperation::OperationError) {
    return {};
  }
};
