#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "orvanta/uploading/OVAssetCacheError.h"
#include "orvanta/uploading/OVAssetCacheIdentifier.h"

namespace OrvantaUploading {

// Receives the cached file's path and its MD5 digest as text, or the
// cache's error.
using OVAssetCacheFetchCompletion =
    std::function<void(std::optional<std::string> path, std::optional<std::string> md5,
                       std::optional<OVAssetCacheError> error)>;

// What the upload engine needs of an asset cache, which an application
// supplies: an asset version exported to a file, and its release.
class OVAssetCacheProtocol {
 public:
  virtual ~OVAssetCacheProtocol() = default;

  // Exports the version, or finds it exported, and calls completion once,
  // on any thread. expectedSize is the resource's size in bytes, 0 when
  // unknown.
  virtual void fetchFile(const OVAssetCacheIdentifier& identifier, std::int64_t expectedSize,
                         OVAssetCacheFetchCompletion completion) = 0;
  // The identifier's file is no longer needed.
  virtual void removeFile(const OVAssetCacheIdentifier& identifier) = 0;
};

}  // namespace OrvantaUploading
