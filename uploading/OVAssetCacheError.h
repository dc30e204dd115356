#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/photos/PHAsset.h"

namespace OrvantaUploading {

// The failures of an asset cache. A case's code is its position; its text
// for the user comes from the main bundle's string table under its key, and
// is the key itself when the table has none.
class OVAssetCacheError {
 public:
  enum class Code : long {
    fileError,
    error,
    exportFailure,
    unknown,
    unsupportedMediaType,
    writeFailure,
    canceled,
    imageDataNotAvailable,
    imageNotAvailable,
    lengthExceedsLimit,
    exportInitFailure,
    unexpectedFormat,
    notEnoughSpace,
    fileTooBig,
  };

  static OVAssetCacheError fileError(std::string message);
  static OVAssetCacheError error(OrvantaPlatform::ErrorPtr error);
  static OVAssetCacheError exportFailure(std::string message);
  static OVAssetCacheError unknown(std::string description);
  static OVAssetCacheError unsupportedMediaType(OrvantaPlatform::PHAssetMediaType mediaType);
  static OVAssetCacheError writeFailure(std::string message);
  // A case without payload (a case with one gets an empty payload).
  static OVAssetCacheError make(Code code);

  Code code() const { return code_; }
  // The text of fileError, exportFailure, unknown and writeFailure.
  const std::string& message() const { return message_; }
  // The error of the error case.
  const OrvantaPlatform::ErrorPtr& nestedError() const { return nestedError_; }
  OrvantaPlatform::PHAssetMediaType mediaType() const { return mediaType_; }

  static std::string_view localizationKey(Code code);
  // The case's text, then ": " and its payload where it has one; the error
  // case speaks with its nested error's description (its own text when it has
  // none).
  std::string localizedDescription() const;

  // The platform error: the domain "OrvantaUploading.OVAssetCacheError", the
  // code, the payload in the user info (text under "message", media type
  // under "mediaType") or as the underlying error. It offers no description
  // of its own (localizedDescription above is this type's, not the error
  // protocol's), so it reads as any error without one. fromError reads it
  // back.
  OrvantaPlatform::ErrorPtr toError() const;
  static std::optional<OVAssetCacheError> fromError(const OrvantaPlatform::Error& error);

  // Same case and equal payload; nested errors compare by domain, code,
  // user info and the errors beneath.
  bool operator==(const OVAssetCacheError& other) const;

 private:
  explicit OVAssetCacheError(Code code) : code_(code) {}
  static OVAssetCacheError withMessage(Code code, std::string message);

  Code code_;
  std::string message_;
  OrvantaPlatform::ErrorPtr nestedError_;
  OrvantaPlatform::PHAssetMediaType mediaType_ = OrvantaPlatform::PHAssetMediaType::unknown;
};

// The media type as the error's message shows it ("image", "video", "audio",
// "unknown", or the number of a type this system does not know).
std::string mediaTypeDescription(OrvantaPlatform::PHAssetMediaType mediaType);

}  // namespace OrvantaUploading

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaUploading::OVAssetCacheError::Code> {
  static constexpr std::string_view domain() { return "OrvantaUploading.OVAssetCacheError"; }
  static long code(OrvantaUploading::OVAssetCacheError::Code e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaUploading::OVAssetCacheError::Code) {
    return {};
  }
};
