#include "orvanta/uploading/DataUploadOperation.h"

#include <utility>

#include "orvanta/foundation/core/Logger.h"

namespace OrvantaUploading {

DataUploadOperation::DataUploadOperation(
    std::shared_ptr<OrvantaCore::DataProvider> dataProvider,
    std::shared_ptr<UploadDestinationProvider> destinationProvider, std::string destinationFilename,
    OrvantaPlatform::URLSessionPtr queueOn, OrvantaNetworking::AnyHashable operationIdentifier,
    OrvantaNetworking::RunnableConditions allowedConditions)
    : AbstractUploadOperation(std::move(destinationProvider), std::move(destinationFilename),
                              std::move(queueOn), std::move(operationIdentifier),
                              std::move(allowedConditions)),
      dataProvider_(std::move(dataProvider)) {}

std::shared_ptr<DataUploadOperation> DataUploadOperation::make(
    std::shared_ptr<OrvantaCore::DataProvider> dataProvider,
    std::shared_ptr<UploadDestinationProvider> destinationProvider, std::string destinationFilename,
    OrvantaPlatform::URLSessionPtr queueOn, OrvantaNetworking::AnyHashable operationIdentifier,
    OrvantaNetworking::RunnableConditions allowedConditions) {
  return std::shared_ptr<DataUploadOperation>(new DataUploadOperation(
      std::move(dataProvider), std::move(destinationProvider), std::move(destinationFilename),
      std::move(queueOn), std::move(operationIdentifier), std::move(allowedConditions)));
}

void DataUploadOperation::prepareUploadContent(ContentHandler then) {
  if (!dataProvider_) {
    then(OrvantaPlatform::toError(OperationError::missingUploadData));
    return;
  }
  // This capture is weak, so it does not by itself keep the operation alive while the provider
  // works.
  auto weak = weakSelf<DataUploadOperation>();
  dataProvider_->getData(
      [weak, then = std::move(then)](OrvantaPlatform::Result<OrvantaCore::TypedData> data) {
        auto self = weak.lock();
        // Here then is dropped uncalled, unlike the failure branch below, which reports through
        // it.
        if (!self || self->isCancelled()) return;
        if (!data) {
          // The provider's own error goes only to the log; the continuation sees just
          // missingUploadData.
          OrvantaCore::log().error(OrvantaCore::UploadLogging::uploadOperation,
                                   "Missing data to upload. Error: %@", data.error());
          then(OrvantaPlatform::toError(OperationError::missingUploadData));
          return;
        }
        // Alternative 0 is the bytes, chosen by position, so the order of the alternatives
        // matters.
        then(UploadContentType(std::in_place_index<0>, std::move(data).value().data));
      });
}

}  // namespace OrvantaUploading
