#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/net/URL.h"
#include "orvanta/platform/photos/PHAsset.h"

namespace OrvantaPlatform {

enum class PHImageRequestOptionsVersion : int { current = 0, unadjusted = 1, original = 2 };
enum class PHImageRequestOptionsDeliveryMode : int {
  opportunistic = 0,
  highQualityFormat = 1,
  fastFormat = 2,
};

struct PHImageRequestOptions {
  bool synchronous = false;
  bool networkAccessAllowed = false;
  PHImageRequestOptionsDeliveryMode deliveryMode = PHImageRequestOptionsDeliveryMode::opportunistic;
  PHImageRequestOptionsVersion version = PHImageRequestOptionsVersion::current;
};

enum class PHVideoRequestOptionsVersion : int { current = 0, original = 1 };
enum class PHVideoRequestOptionsDeliveryMode : int {
  automatic = 0,
  highQualityFormat = 1,
  mediumQualityFormat = 2,
  fastFormat = 3,
};

struct PHVideoRequestOptions {
  bool networkAccessAllowed = false;
  PHVideoRequestOptionsDeliveryMode deliveryMode = PHVideoRequestOptionsDeliveryMode::automatic;
  PHVideoRequestOptionsVersion version = PHVideoRequestOptionsVersion::current;
};

// An audio-visual asset backed by a file.
struct AVURLAsset {
  URL url;
};

// Hands out the data of an asset's resources. The library is local: every
// resource is at hand in its best form, so network access and delivery
// modes change nothing.
class PHImageManager {
 public:
  // An image's data and its uniform type identifier; nothing when the asset
  // has no such image or its file cannot be read.
  using ImageDataHandler =
      std::function<void(std::optional<Data> data, std::optional<std::string> dataUTI)>;
  // Nothing when the asset is no video or has no such video.
  using VideoHandler = std::function<void(std::optional<AVURLAsset> asset)>;

  // Image files larger than this are not read.
  static constexpr std::size_t kMaxImageBytes = std::size_t{1} << 30;

  static PHImageManager& defaultManager();

  // The current version is the full-size render, or the photo when there is
  // none; the original and unadjusted versions are the photo. Synchronous
  // requests answer on the caller's thread before returning, the others on
  // the callback queue.
  void requestImageData(const PHAsset& asset, const PHImageRequestOptions& options,
                        ImageDataHandler handler);
  // The current version is the full-size render, or the video when there is
  // none; the original version is the video. Answers on the callback queue.
  void requestAVAsset(const PHAsset& asset, const PHVideoRequestOptions& options,
                      VideoHandler handler);

  // The serial queue on which asynchronous answers arrive.
  const DispatchQueuePtr& callbackQueue() const { return callbackQueue_; }

 private:
  PHImageManager();
  DispatchQueuePtr callbackQueue_;
};

}  // namespace OrvantaPlatform
