#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/platform/data/UniformType.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/photos/PHAsset.h"
#include "orvanta/uploading/OVAssetVersion.h"

namespace OrvantaUploading {

// What an upload needs of a photo-library asset: the resource for a
// version, the file names and size to carry, and the data itself.

// The first of the asset's resources, in the library's order, whose type is
// listed.
std::optional<OrvantaPlatform::PHAssetResource> getAssetResource(
    const OrvantaPlatform::PHAsset& asset,
    const std::vector<OrvantaPlatform::PHAssetResourceType>& types);
// The first resource whose type identifier conforms to type.
std::optional<OrvantaPlatform::PHAssetResource> getAssetResource(
    const OrvantaPlatform::PHAsset& asset, const OrvantaPlatform::UniformType& type);

std::optional<OrvantaPlatform::PHAssetResource> alternatePhotoAssetResource(
    const OrvantaPlatform::PHAsset& asset);
// A full-size photo or video.
std::optional<OrvantaPlatform::PHAssetResource> fullSizeAssetResource(
    const OrvantaPlatform::PHAsset& asset);
// A photo or video.
std::optional<OrvantaPlatform::PHAssetResource> originalAssetResource(
    const OrvantaPlatform::PHAsset& asset);
// The full-size resource, else the original one.
std::optional<OrvantaPlatform::PHAssetResource> currentAssetResource(
    const OrvantaPlatform::PHAsset& asset);
std::optional<OrvantaPlatform::PHAssetResource> rawAssetResource(
    const OrvantaPlatform::PHAsset& asset);

// The name of the asset as currently rendered: the last photo, video or
// audio resource's original name (else the asset's "filename"), with the
// extension "jpg" when its current version is developed or rendered as JPEG.
std::optional<std::string> currentFilename(const OrvantaPlatform::PHAsset& asset);
// The original name of the last raw photo, video, audio or alternate photo
// resource, else of the first of them, else the asset's "filename".
std::optional<std::string> originalFilename(const OrvantaPlatform::PHAsset& asset);

// The "fileSize" of the asset's first resource.
std::optional<std::int64_t> size(const OrvantaPlatform::PHAsset& asset);
// The resource's "fileSize" when it is an integer that is not negative.
std::optional<std::int64_t> size(const OrvantaPlatform::PHAssetResource& resource);

using RawDataCompletion = std::function<void(std::optional<OrvantaPlatform::Data> data,
                                             std::optional<std::string> uniformTypeIdentifier)>;

// The asset's data for the version, with its type identifier, or nothing
// (after a line on standard output saying why). An image's current version
// that is a raw file is developed to JPEG, and the completion then runs on
// the image conversion queue; other images complete on the calling thread
// before this returns. A video is read whole into memory, without a type,
// and completes on the photo library's callback queue.
void getRawData(const OrvantaPlatform::PHAsset& asset, OVAssetVersion version,
                RawDataCompletion completion);

}  // namespace OrvantaUploading
