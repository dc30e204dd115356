#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvanta/foundation/core/FileMD5Provider.h"
#include "orvanta/foundation/core/FileURLProvider.h"
#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/photos/PHAsset.h"
#include "orvanta/uploading/OVAssetCacheIdentifier.h"
#include "orvanta/uploading/OVAssetCacheProtocol.h"
#include "orvanta/uploading/OVAssetVersion.h"

namespace OrvantaUploading {

// Offers an asset version, exported by an asset cache, as an upload's file
// and as its MD5 digest. One fetch from the cache gives both; later requests
// are answered from them. Cleaning up releases the file through the cache
// and forgets it, so the next file request fetches again; the digest stays.
// Requests may come from any thread: the file and the digest are set
// together, under a lock. Fetches that overlap are not merged: each asks
// the cache, and the last to complete leaves its file and digest.
class OVAssetCacheFileProvider : public OrvantaCore::FileURLProvider,
                                 public OrvantaCore::FileMD5Provider {
 public:
  enum class Error { assetNotFound };

  OVAssetCacheFileProvider(OrvantaPlatform::PHAssetPtr asset, OVAssetVersion version,
                           std::shared_ptr<OVAssetCacheProtocol> cache);

  const OrvantaPlatform::PHAssetPtr& asset() const { return asset_; }
  OVAssetVersion assetVersion() const { return assetVersion_; }
  const OVAssetCacheIdentifier& assetIdentifier() const { return assetIdentifier_; }
  const std::shared_ptr<OVAssetCacheProtocol>& assetCache() const { return assetCache_; }

  // The cache's own error as an OVAssetCacheError; assetNotFound when the
  // cache answers without a path or without a digest.
  void getFileURL(OrvantaCore::FileURLHandler handler) override;
  void cleanupFileURL() override;
  void getFileMD5(OrvantaCore::FileMD5Handler handler) override;

 private:
  struct Cached {
    std::filesystem::path file;
    std::string md5;
  };
  // Shared with the cache's completions, which may outlive the provider.
  struct State {
    std::mutex mutex;
    std::optional<std::filesystem::path> file;
    std::optional<std::string> md5;
  };
  using FetchHandler = std::function<void(OrvantaPlatform::Result<Cached>)>;

  void fetchFromAssetCache(FetchHandler handler);
  // The kept value, else the fetched one.
  template <class T>
  void serve(std::optional<T> State::*kept, T Cached::*fetched,
             std::function<void(OrvantaPlatform::Result<T>)> handler);

  OrvantaPlatform::PHAssetPtr asset_;
  OVAssetVersion assetVersion_;
  OVAssetCacheIdentifier assetIdentifier_;
  std::shared_ptr<OVAssetCacheProtocol> assetCache_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace OrvantaUploading

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaUploading::OVAssetCacheFileProvider::Error> {
  static constexpr std::string_view domain() {
    return "OrvantaUploading.OVAssetCacheFileProvider.Error";
  }
  static long code(OrvantaUploading::OVAssetCacheFileProvider::Error e) {
    return static_cast<long>(e);
  }
  static std::optional<std::string> description(OrvantaUploading::OVAssetCacheFileProvider::Error) {
    return {};
  }
};
