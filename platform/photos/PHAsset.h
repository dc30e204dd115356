#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/photos/PHAssetResource.h"

namespace OrvantaPlatform {

// The kind of an asset, with the photo library's numbers.
enum class PHAssetMediaType : int {
  unknown = 0,
  image = 1,
  video = 2,
  audio = 3,
};

// One item of a photo library: its local identifier, media type and
// resources in the library's order. Further values are read by key:
// "filename" is the original file name of its main resource. Assets are
// immutable and shared; tests build their own.
class PHAsset {
 public:
  PHAsset(std::string localIdentifier, PHAssetMediaType mediaType,
          std::vector<PHAssetResource> resources, Map values = {});

  const std::string& localIdentifier() const { return localIdentifier_; }
  PHAssetMediaType mediaType() const { return mediaType_; }
  const std::vector<PHAssetResource>& resources() const { return resources_; }
  // Nothing for a key the asset has no value for.
  const Value* value(std::string_view key) const { return values_.find(key); }

 private:
  std::string localIdentifier_;
  PHAssetMediaType mediaType_;
  std::vector<PHAssetResource> resources_;
  Map values_;
};

using PHAssetPtr = std::shared_ptr<const PHAsset>;

}  // namespace OrvantaPlatform
