#include "orvanta/platform/photos/PHAsset.h"

#include <utility>

namespace OrvantaPlatform {

PHAsset::PHAsset(std::string localIdentifier, PHAssetMediaType mediaType,
                 std::vector<PHAssetResource> resources, Map values)
    : localIdentifier_(std::move(localIdentifier)),
      mediaType_(mediaType),
      resources_(std::move(resources)),
      values_(std::move(values)) {}

}  // namespace OrvantaPlatform
