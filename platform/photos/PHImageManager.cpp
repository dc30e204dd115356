#include "orvanta/platform/photos/PHImageManager.h"

#include <initializer_list>
#include <utility>

#include "orvanta/platform/storage/FileIO.h"
#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaPlatform {

namespace {

// The first resource of the first listed type the asset has.
const PHAssetResource* firstResource(const PHAsset& asset,
                                     std::initializer_list<PHAssetResourceType> preference) {
  // The outer loop runs over the types, so preference beats position: with {fullSizePhoto, photo}
  // a render wins even when the photo is listed before it.
  for (PHAssetResourceType type : preference)
    for (const auto& resource : asset.resources())
      if (resource.type() == type) return &resource;
  return nullptr;
}

}  // namespace

PHImageManager& PHImageManager::defaultManager() {
  static PHImageManager manager;
  return manager;
}

PHImageManager::PHImageManager()
    : callbackQueue_(DispatchQueue::makeSerial("PHImageManager Callback Queue")) {}

void PHImageManager::requestImageData(const PHAsset& asset, const PHImageRequestOptions& options,
                                      ImageDataHandler handler) {
  const PHAssetResource* resource =
      options.version == PHImageRequestOptionsVersion::current
          ? firstResource(asset, {PHAssetResourceType::fullSizePhoto, PHAssetResourceType::photo})
          : firstResource(asset, {PHAssetResourceType::photo});
  std::optional<Data> data;
  std::optional<std::string> type;
  if (resource) {
    auto bytes = readFileContents(resource->file(), kMaxImageBytes);
    if (bytes) {
      data = std::move(bytes).value();
      if (!resource->uniformTypeIdentifier().empty()) type = resource->uniformTypeIdentifier();
    } else {
      SystemLog::write("OrvantaPlatform", "PHImageManager", LogType::Error,
                       "No image data for the asset " + asset.localIdentifier() + ": " +
                           bytes.error()->localizedDescription());
    }
  }
  if (options.synchronous) {
    handler(std::move(data), std::move(type));
    return;
  }
  callbackQueue_->async(
      [handler = std::move(handler), data = std::move(data), type = std::move(type)]() mutable {
        handler(std::move(data), std::move(type));
      });
}

void PHImageManager::requestAVAsset(const PHAsset& asset, const PHVideoRequestOptions& options,
                                    VideoHandler handler) {
  std::optional<AVURLAsset> video;
  if (asset.mediaType() == PHAssetMediaType::video) {
    const PHAssetResource* resource =
        options.version == PHVideoRequestOptionsVersion::current
            ? firstResource(asset, {PHAssetResourceType::fullSizeVideo, PHAssetResourceType::video})
            : firstResource(asset, {PHAssetResourceType::video});
    if (resource) video = AVURLAsset{URL::fileURL(resource->file().string())};
  }
  callbackQueue_->async([handler = std::move(handler), video = std::move(video)]() mutable {
    handler(std::move(video));
  });
}

}  // namespace OrvantaPlatform
