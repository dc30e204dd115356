#include "orvanta/platform/photos/PHAssetResource.h"

#include <utility>

namespace OrvantaPlatform {

PHAssetResource::PHAssetResource(PHAssetResourceType type, std::string uniformTypeIdentifier,
                                 std::string originalFilename, std::filesystem::path file,
                                 Map values)
    : type_(type),
      uniformTypeIdentifier_(std::move(uniformTypeIdentifier)),
      originalFilename_(std::move(originalFilename)),
      file_(std::move(file)),
      values_(std::move(values)) {}

}  // namespace OrvantaPlatform
