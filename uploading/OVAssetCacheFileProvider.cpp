#include "orvanta/uploading/OVAssetCacheFileProvider.h"

#include <utility>

#include "orvanta/uploading/PHAssetExtensions.h"

namespace OrvantaUploading {

// The identifier is built from the member asset_, not from the parameter, which has been moved
// from by then; this relies on asset_ being declared before assetIdentifier_.
OVAssetCacheFileProvider::OVAssetCacheFileProvider(OrvantaPlatform::PHAssetPtr asset,
                                                   OVAssetVersion version,
                                                   std::shared_ptr<OVAssetCacheProtocol> cache)
    : asset_(std::move(asset)),
      assetVersion_(version),
      assetIdentifier_(asset_ ? asset_->localIdentifier() : std::string(), version),
      assetCache_(std::move(cache)) {}

void OVAssetCacheFileProvider::fetchFromAssetCache(FetchHandler handler) {
  if (!asset_ || !assetCache_) {
    handler(OrvantaPlatform::toError(Error::assetNotFound));
    return;
  }
  const auto resource = assetVersion_ == OVAssetVersion::original ? originalAssetResource(*asset_)
                                                                  : currentAssetResource(*asset_);
  const std::int64_t expectedSize = resource ? size(*resource).value_or(0) : 0;
  assetCache_->fetchFile(assetIdentifier_, expectedSize,
                         [state = state_, handler = std::move(handler)](
                             std::optional<std::string> path, std::optional<std::string> md5,
                             std::optional<OVAssetCacheError> error) {
                           if (error) {
                             handler(error->toError());
                             return;
                           }
                           // An empty path would name no file, an empty digest no content.
                           if (!path || path->empty() || !md5 || md5->empty()) {
                             handler(OrvantaPlatform::toError(Error::assetNotFound));
                             return;
                           }
                           Cached cached{std::filesystem::path(*path), *md5};
                           {
                             // The lock ends with this block, before the handler runs, so a
                             // handler may ask this provider again without deadlocking on the
                             // non-recursive mutex.
                             std::lock_guard lock(state->mutex);
                             state->file = cached.file;
                             state->md5 = cached.md5;
                           }
                           handler(std::move(cached));
                         });
}

// kept and fetched point to the same half in State and in Cached, so one body serves both getters.
template <class T>
void OVAssetCacheFileProvider::serve(std::optional<T> State::*kept, T Cached::*fetched,
                                     std::function<void(OrvantaPlatform::Result<T>)> handler) {
  std::optional<T> value;
  {
    std::lock_guard lock(state_->mutex);
    value = (*state_).*kept;
  }
  if (value) {
    handler(std::move(*value));
    return;
  }
  fetchFromAssetCache(
      [fetched, handler = std::move(handler)](OrvantaPlatform::Result<Cached> cached) {
        if (!cached) {
          handler(cached.error());
          return;
        }
        handler(std::move((*cached).*fetched));
      });
}

void OVAssetCacheFileProvider::getFileURL(OrvantaCore::FileURLHandler handler) {
  serve(&State::file, &Cached::file, std::move(handler));
}

void OVAssetCacheFileProvider::getFileMD5(OrvantaCore::FileMD5Handler handler) {
  serve(&State::md5, &Cached::md5, std::move(handler));
}

void OVAssetCacheFileProvider::cleanupFileURL() {
  // Forgotten before the cache removes it, so that no request in between
  // hands out a file on its way out.
  {
    std::lock_guard lock(state_->mutex);
    // With no file kept there is nothing to release, so a second cleanup does not ask the cache
    // again. A kept file also implies that assetCache_ is not null, since files are stored only by
    // its completions.
    if (!state_->file) return;
    state_->file.reset();
  }
  assetCache_->removeFile(assetIdentifier_);
}

}  // namespace OrvantaUploading
