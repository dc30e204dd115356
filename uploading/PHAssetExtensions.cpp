/*
 * Picks resources, file names, sizes and data out of a photo-library asset. The resource lookups
 * scan the asset's resources and stop at the first match, whereas the two filename functions scan
 * to the end, because a later resource can change their answer. getRawData sends the asset down an
 * image or a video path; both ask the shared image manager, with network access allowed, and
 * report through the completion. A failure there reaches the caller as missing data, not as an
 * error value.
 */
#include "orvanta/uploading/PHAssetExtensions.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "orvanta/foundation/core/ImageConverter.h"
#include "orvanta/foundation/core/StringExtensions.h"
#include "orvanta/platform/base/Console.h"
#include "orvanta/platform/photos/PHImageManager.h"
#include "orvanta/platform/storage/FileIO.h"

namespace OrvantaUploading {

using OrvantaPlatform::Data;
using OrvantaPlatform::PHAsset;
using OrvantaPlatform::PHAssetResource;
using OrvantaPlatform::PHAssetResourceType;
using OrvantaPlatform::UniformType;

namespace {

// Videos are read whole into memory; larger files are refused.
constexpr std::size_t kMaxVideoBytes = std::size_t{4} << 30;

bool conforms(const PHAssetResource& resource, const UniformType& type) {
  return UniformType(resource.uniformTypeIdentifier()).conformsTo(type);
}

bool isOneOf(PHAssetResourceType type, const std::vector<PHAssetResourceType>& types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// The asset's own "filename" value, the fallback when no resource supplies a name. A value that is
// absent or not a string gives nothing.
std::optional<std::string> assetFilename(const PHAsset& asset) {
  const auto* value = asset.value("filename");
  const std::string* name = value ? value->asString() : nullptr;
  if (!name) return std::nullopt;
  return *name;
}

// Checks the delivered type against the version asked for. As original, only camera raw data is
// accepted, so a JPEG gives nothing; as current, a JPEG is passed on unchanged and raw data is
// converted to JPEG first.
void getImageData(const PHAsset& asset, OVAssetVersion version, RawDataCompletion completion) {
  OrvantaPlatform::PHImageRequestOptions options;
  options.synchronous = true;
  options.networkAccessAllowed = true;
  options.deliveryMode = OrvantaPlatform::PHImageRequestOptionsDeliveryMode::highQualityFormat;
  options.version = toPHImageRequestOptionsVersion(version);
  OrvantaPlatform::PHImageManager::defaultManager().requestImageData(
      asset, options,
      [version, completion = std::move(completion)](std::optional<Data> data,
                                                    std::optional<std::string> type) {
        if (!data) {
          OrvantaPlatform::printLine("Unable to retrieve raw image data");
          completion(std::nullopt, std::nullopt);
          return;
        }
        const bool raw =
            UniformType(type.value_or(std::string())).conformsTo(UniformType::cameraRawImage());
        if (version == OVAssetVersion::original) {
          if (!raw) {
            OrvantaPlatform::printLine("Mismatched data type and version");
            completion(std::nullopt, std::nullopt);
            return;
          }
          completion(std::move(data), std::move(type));
          return;
        }
        if (!raw) {
          completion(std::move(data), std::move(type));
          return;
        }
        // The inner block copies completion, because the conversion can end after the outer block
        // is gone. The JPEG type is passed even when the conversion yields no data, so a caller
        // must test the data and not the type.
        OrvantaCore::ImageConverter::convertImage(
            std::move(*data), UniformType::jpeg(), [completion](std::optional<Data> jpeg) {
              completion(std::move(jpeg), UniformType::jpeg().identifier());
            });
      });
}

// The manager hands over a file's URL rather than bytes, so the contents are read here, inside its
// callback, which stays busy until the whole file is in memory.
void getVideoData(const PHAsset& asset, OVAssetVersion version, RawDataCompletion completion) {
  OrvantaPlatform::PHVideoRequestOptions options;
  options.networkAccessAllowed = true;
  options.deliveryMode = OrvantaPlatform::PHVideoRequestOptionsDeliveryMode::highQualityFormat;
  options.version = toPHVideoRequestOptionsVersion(version);
  OrvantaPlatform::PHImageManager::defaultManager().requestAVAsset(
      asset, options,
      [completion = std::move(completion)](std::optional<OrvantaPlatform::AVURLAsset> video) {
        if (!video) {
          OrvantaPlatform::printLine(
              "Unable to retrieve video asset (no video URL Asset given to requestAVAsset)");
          completion(std::nullopt, std::nullopt);
          return;
        }
        // A file above kMaxVideoBytes (4 * 2^30 = 4,294,967,296 bytes) takes the same path as one
        // that cannot be read: the error is printed and the completion gets nothing.
        auto bytes = OrvantaPlatform::readFileContents(video->url.path(), kMaxVideoBytes);
        if (!bytes) {
          OrvantaPlatform::printLine(bytes.error()->localizedDescription());
          OrvantaPlatform::printLine("Unable to retrieve raw video data");
          completion(std::nullopt, std::nullopt);
          return;
        }
        completion(std::move(bytes).value(), std::nullopt);
      });
}

}  // namespace

// The order of the resources decides, not that of types: with {photo, video}, a video that stands
// before a photo in the asset is returned.
std::optional<PHAssetResource> getAssetResource(const PHAsset& asset,
                                                const std::vector<PHAssetResourceType>& types) {
  for (const auto& resource : asset.resources())
    if (isOneOf(resource.type(), types)) return resource;
  return std::nullopt;
}

std::optional<PHAssetResource> getAssetResource(const PHAsset& asset, const UniformType& type) {
  for (const auto& resource : asset.resources())
    if (conforms(resource, type)) return resource;
  return std::nullopt;
}

std::optional<PHAssetResource> alternatePhotoAssetResource(const PHAsset& asset) {
  return getAssetResource(asset, {PHAssetResourceType::alternatePhoto});
}

std::optional<PHAssetResource> fullSizeAssetResource(const PHAsset& asset) {
  return getAssetResource(asset,
                          {PHAssetResourceType::fullSizePhoto, PHAssetResourceType::fullSizeVideo});
}

std::optional<PHAssetResource> originalAssetResource(const PHAsset& asset) {
  return getAssetResource(asset, {PHAssetResourceType::photo, PHAssetResourceType::video});
}

std::optional<PHAssetResource> currentAssetResource(const PHAsset& asset) {
  if (auto fullSize = fullSizeAssetResource(asset)) return fullSize;
  return originalAssetResource(asset);
}

// Goes by the type identifier and ignores the resource type, so a raw file stored as an alternate
// photo is found too.
std::optional<PHAssetResource> rawAssetResource(const PHAsset& asset) {
  return getAssetResource(asset, UniformType::cameraRawImage());
}

// Works in two steps: one scan picks the resource to name the asset after and notes whether the
// current version is a JPEG, then the extension is adapted. A raw photo "A.DNG" becomes "A.jpg",
// and so does "A.HEIC" when a full-size JPEG photo accompanies it.
std::optional<std::string> currentFilename(const PHAsset& asset) {
  const PHAssetResource* candidate = nullptr;
  bool developedAsJPEG = false;
  for (const auto& resource : asset.resources()) {
    if (isOneOf(resource.type(), {PHAssetResourceType::photo, PHAssetResourceType::video,
                                  PHAssetResourceType::audio})) {
      candidate = &resource;
      // Once set, the flag stays set, even if a later resource that is not raw becomes the
      // candidate. Raw alternate photos do not set it.
      if (conforms(resource, UniformType::cameraRawImage())) developedAsJPEG = true;
    } else if (resource.type() == PHAssetResourceType::fullSizePhoto &&
               conforms(resource, UniformType::jpeg())) {
      developedAsJPEG = true;
    }
  }
  std::optional<std::string> name =
      candidate ? std::optional(candidate->originalFilename()) : assetFilename(asset);
  if (!developedAsJPEG || !name) return name;
  // The old extension is removed first, so that "A.DNG" does not end up as "A.DNG.jpg".
  return OrvantaCore::stringByAppendingPathExtension(
      OrvantaCore::stringByDeletingPathExtension(*name), "jpg");
}

std::optional<std::string> originalFilename(const PHAsset& asset) {
  const PHAssetResource* chosen = nullptr;
  for (const auto& resource : asset.resources()) {
    if (!isOneOf(resource.type(),
                 {PHAssetResourceType::photo, PHAssetResourceType::video,
                  PHAssetResourceType::audio, PHAssetResourceType::alternatePhoto}))
      continue;
    // The first listed resource is only provisional, and each raw one replaces the choice. A photo
    // "A.JPG" followed by an alternate photo "A.DNG" gives "A.DNG", and the reverse order gives
    // the same.
    if (!chosen || conforms(resource, UniformType::cameraRawImage())) chosen = &resource;
  }
  if (chosen) return chosen->originalFilename();
  return assetFilename(asset);
}

// Looks at the front resource alone: sizes are not added up, and no other resource is tried when
// that one has no usable size.
std::optional<std::int64_t> size(const PHAsset& asset) {
  if (asset.resources().empty()) return std::nullopt;
  return size(asset.resources().front());
}

std::optional<std::int64_t> size(const PHAssetResource& resource) {
  const auto* value = resource.value("fileSize");
  if (!value || !value->isInteger()) return std::nullopt;
  const auto bytes = value->asInteger();
  // Zero passes as a size; a negative number counts as unknown.
  if (!bytes || *bytes < 0) return std::nullopt;
  return bytes;
}

// Whatever is not an image goes down the video path, audio assets included.
void getRawData(const PHAsset& asset, OVAssetVersion version, RawDataCompletion completion) {
  if (asset.mediaType() == OrvantaPlatform::PHAssetMediaType::image)
    getImageData(asset, version, std::move(completion));
  else
    getVideoData(asset, version, std::move(completion));
}

}  // namespace OrvantaUploading
