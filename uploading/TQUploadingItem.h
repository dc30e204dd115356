#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/uploading/TQUploadingItemStatus.h"

namespace OrvantaUploading {

// An upload handed to the upload queue; the client supplies it. Its members
// may be called from any thread.
class TQUploadingItem {
 public:
  // success, and on failure an UploadError (or nothing).
  using PrepareCompletion = std::function<void(bool success, OrvantaPlatform::ErrorPtr error)>;

  virtual ~TQUploadingItem() = default;

  // The file name the upload receives on the service.
  virtual std::string destinationFilename() const = 0;
  // The URI of the destination album.
  virtual std::string destinationUri() const = 0;
  // The upload's unique key.
  virtual std::string uploadIdentifier() const = 0;
  // The prepared file, once there is one.
  virtual std::optional<std::string> filePath() const = 0;
  virtual std::int64_t fileSize() const = 0;
  virtual TQUploadingItemStatus status() const = 0;
  // The message is an error text or, on success, the album image URI.
  virtual void updateStatus(TQUploadingItemStatus status, std::optional<std::string> message) = 0;
  // Makes the file ready and calls completion once, on any thread.
  virtual void prepareForUpload(PrepareCompletion completion) = 0;
};

using TQUploadingItemPtr = std::shared_ptr<TQUploadingItem>;

// Turns the identifiers the background session reports into items: an item,
// nothing (a null pointer), or an error.
class TQUploadingItemProvider {
 public:
  virtual ~TQUploadingItemProvider() = default;
  virtual OrvantaPlatform::Result<TQUploadingItemPtr> uploadingItem(
      const std::string& identifier) = 0;
};

// For providers to fail with.
enum class TQUploadingItemProviderError { invalidIdentifier };

}  // namespace OrvantaUploading

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaUploading::TQUploadingItemProviderError> {
  static constexpr std::string_view domain() {
    return "OrvantaUploading.TQUploadingItemProviderError";
  }
  static long code(OrvantaUploading::TQUploadingItemProviderError e) {
    return static_cast<long>(e);
  }
  static std::optional<std::string> description(OrvantaUploading::TQUploadingItemProviderError) {
    return {};
  }
};
