#pragma once

#include "orvanta/foundation/core/DataProvider.h"
#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/photos/PHAsset.h"
#include "orvanta/uploading/OVAssetVersion.h"

namespace OrvantaUploading {

// A photo-library asset's data for one version, as upload data.
class PHAssetDataProvider : public OrvantaCore::DataProvider {
 public:
  enum class Error { failedToGetData };

  PHAssetDataProvider(OrvantaPlatform::PHAssetPtr asset, OVAssetVersion version);

  const OrvantaPlatform::PHAssetPtr& asset() const { return asset_; }
  OVAssetVersion version() const { return version_; }

  // The data with its type identifier, or failedToGetData when the asset
  // gives none. The handler runs where the asset's data arrives.
  void getData(OrvantaCore::DataHandler handler) override;

 private:
  OrvantaPlatform::PHAssetPtr asset_;
  OVAssetVersion version_;
};

}  // namespace OrvantaUploading

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaUploading::PHAssetDataProvider::Error> {
  static constexpr std::string_view domain() {
    return "OrvantaUploading.PHAssetDataProvider.Error";
  }
  static long code(OrvantaUploading::PHAssetDataProvider::Error e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaUploading::PHAssetDataProvider::Error) {
    return {};
  }
};
