/*
 * Adapts getRawData to the DataProvider interface by turning its pair of optionals into either
 * typed data or a failedToGetData error.
 */
#include "orvanta/uploading/PHAssetDataProvider.h"

#include <utility>

#include "orvanta/uploading/PHAssetExtensions.h"

namespace OrvantaUploading {

PHAssetDataProvider::PHAssetDataProvider(OrvantaPlatform::PHAssetPtr asset, OVAssetVersion version)
    : asset_(std::move(asset)), version_(version) {}

void PHAssetDataProvider::getData(OrvantaCore::DataHandler handler) {
  // Without an asset the handler runs at once, on the calling thread.
  if (!asset_) {
    handler(OrvantaPlatform::toError(Error::failedToGetData));
    return;
  }
  getRawData(*asset_, version_,
             [handler = std::move(handler)](std::optional<OrvantaPlatform::Data> data,
                                            std::optional<std::string> type) {
               // Missing data alone counts as failure: a video comes without a type and still
               // succeeds.
               if (!data) {
                 handler(OrvantaPlatform::toError(Error::failedToGetData));
                 return;
               }
               handler(OrvantaCore::TypedData{std::move(*data), std::move(type)});
             });
}

}  // namespace OrvantaUploading
