#include "orvanta/uploading/OVAssetCacheError.h"

#include <array>
#include <charconv>
#include <map>
#include <utility>

#include "orvanta/foundation/core/StringExtensions.h"

namespace OrvantaUploading {

using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::PHAssetMediaType;

namespace {

// These user info keys are written by toError and read by fromError, so both directions depend on
// the same spelling.
constexpr const char* kMessageKey = "message";
constexpr const char* kMediaTypeKey = "mediaType";
constexpr std::string_view kDetailComment = "asset cache error message with additional information";
constexpr std::string_view kKeyComment = "asset cache error message key";

// A row of the table below, which has to stay in the order of Code because rows are found by
// number: writeFailure is 5 and so picks row 5, "assetcache.operation.write_to_file_error".
struct CaseText {
  std::string_view key;
  std::string_view comment;
};

// By code.
constexpr std::array<CaseText, 14> kCases = {{
    {"assetcache.operation.file_error", kDetailComment},
    {"assetcache.operation.nested_error", ""},
    {"assetcache.operation.export_failed", kDetailComment},
    {"assetcache.operation.unknown_error", kDetailComment},
    {"assetcache.operation.unsupported_media_type", "asset cache error for unsupported media type"},
    {"assetcache.operation.write_to_file_error", kDetailComment},
    {"assetcache.operation.canceled", kKeyComment},
    {"assetcache.operation.image_data_not_available", kKeyComment},
    {"assetcache.operation.image_not_available", kKeyComment},
    {"assetcache.operation.video_length_exceeds_limit", kKeyComment},
    {"assetcache.operation.export_init_failed", kKeyComment},
    {"assetcache.operation.unexpected_format", kKeyComment},
    {"assetcache.operation.disk_full",
     "not enough space available for exporting Photo asset left on device"},
    {"assetcache.operation.file_too_large", "file exceeds max size limit"},
}};

// The one place that says which codes carry text. A new case with a message has to be added here,
// or its message is left out of the description and the user info.
bool hasMessage(OVAssetCacheError::Code code) {
  using Code = OVAssetCacheError::Code;
  return code == Code::fileError || code == Code::exportFailure || code == Code::unknown ||
         code == Code::writeFailure;
}

// The platform's equality of error objects: domain, code and user info,
// the errors beneath included.
bool sameError(const ErrorPtr& a, const ErrorPtr& b) {
  // Also settles the case of two nulls, which ends the recursion when both chains run out
  // together.
  if (a == b) return true;
  // Exactly one is null here, so one chain is longer than the other and the errors differ.
  if (!a || !b) return false;
  return a->domain == b->domain && a->code == b->code && a->userInfo == b->userInfo &&
         sameError(a->underlying, b->underlying);
}

std::string text(OVAssetCacheError::Code code) {
  // The index is not checked, so the code has to be one of the enumerators; fromError makes sure
  // of this before it casts.
  const auto& entry = kCases[static_cast<std::size_t>(code)];
  return OrvantaCore::localized(entry.key, entry.comment);
}

}  // namespace

std::string mediaTypeDescription(PHAssetMediaType mediaType) {
  switch (mediaType) {
    case PHAssetMediaType::unknown:
      return "unknown";
    case PHAssetMediaType::image:
      return "image";
    case PHAssetMediaType::video:
      return "video";
    case PHAssetMediaType::audio:
      return "audio";
  }
  // Reached for a value outside the four named ones, which fromError can produce because it casts
  // whatever number it parsed.
  return std::to_string(static_cast<int>(mediaType));
}

OVAssetCacheError OVAssetCacheError::make(Code code) {
  return OVAssetCacheError(code);
}

// Shared by the four factories with text, and does not itself check that the code is one of them.
OVAssetCacheError OVAssetCacheError::withMessage(Code code, std::string message) {
  OVAssetCacheError e(code);
  e.message_ = std::move(message);
  return e;
}

OVAssetCacheError OVAssetCacheError::fileError(std::string message) {
  return withMessage(Code::fileError, std::move(message));
}

// The nested error may be null; the description then falls back to this case's own text.
OVAssetCacheError OVAssetCacheError::error(ErrorPtr error) {
  OVAssetCacheError e(Code::error);
  e.nestedError_ = std::move(error);
  return e;
}

OVAssetCacheError OVAssetCacheError::exportFailure(std::string message) {
  return withMessage(Code::exportFailure, std::move(message));
}

OVAssetCacheError OVAssetCacheError::unknown(std::string description) {
  return withMessage(Code::unknown, std::move(description));
}

OVAssetCacheError OVAssetCacheError::unsupportedMediaType(PHAssetMediaType mediaType) {
  OVAssetCacheError e(Code::unsupportedMediaType);
  e.mediaType_ = mediaType;
  return e;
}

OVAssetCacheError OVAssetCacheError::writeFailure(std::string message) {
  return withMessage(Code::writeFailure, std::move(message));
}

std::string_view OVAssetCacheError::localizationKey(Code code) {
  return kCases[static_cast<std::size_t>(code)].key;
}

// With no entry in the string table, fileError("disk") reads "assetcache.operation.file_error:
// disk".
std::string OVAssetCacheError::localizedDescription() const {
  if (code_ == Code::error)
    return nestedError_ ? nestedError_->localizedDescription() : text(code_);
  if (code_ == Code::unsupportedMediaType)
    return text(code_) + ": " + mediaTypeDescription(mediaType_);
  if (hasMessage(code_)) return text(code_) + ": " + message_;
  return text(code_);
}

// User info holds strings only, so the media type is stored as its decimal number and not as the
// word shown to the user.
ErrorPtr OVAssetCacheError::toError() const {
  std::map<std::string, std::string> info;
  if (hasMessage(code_)) info[kMessageKey] = message_;
  if (code_ == Code::unsupportedMediaType)
    info[kMediaTypeKey] = std::to_string(static_cast<int>(mediaType_));
  return OrvantaPlatform::makeError(std::string(OrvantaPlatform::ErrorTraits<Code>::domain()),
                                    static_cast<long>(code_), std::nullopt, std::nullopt,
                                    std::move(info), code_ == Code::error ? nestedError_ : nullptr);
}

std::optional<OVAssetCacheError> OVAssetCacheError::fromError(const OrvantaPlatform::Error& error) {
  // The range check is what makes the cast below valid: with 14 rows, codes 0 to 13 pass, while -1
  // and 14 give no value.
  if (error.domain != OrvantaPlatform::ErrorTraits<Code>::domain() || error.code < 0 ||
      error.code >= static_cast<long>(kCases.size()))
    return std::nullopt;
  OVAssetCacheError e(static_cast<Code>(error.code));
  // A missing entry reads as an empty string, so an error without its payload is still converted.
  auto entry = [&](const char* key) -> std::string {
    const auto it = error.userInfo.find(key);
    return it == error.userInfo.end() ? std::string() : it->second;
  };
  if (hasMessage(e.code_)) e.message_ = entry(kMessageKey);
  if (e.code_ == Code::error) e.nestedError_ = error.underlying;
  if (e.code_ == Code::unsupportedMediaType) {
    const std::string number = entry(kMediaTypeKey);
    int value = 0;
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole string has to be a number. For "12x" parsing yields 12 but stops at the x, so the
    // value is dropped and the media type stays unknown.
    if (parsed.ec == std::errc() && parsed.ptr == number.data() + number.size())
      e.mediaType_ = static_cast<PHAssetMediaType>(value);
  }
  return e;
}

bool OVAssetCacheError::operator==(const OVAssetCacheError& other) const {
  if (code_ != other.code_) return false;
  if (code_ == Code::error) return sameError(nestedError_, other.nestedError_);
  if (code_ == Code::unsupportedMediaType) return mediaType_ == other.mediaType_;
  // Cases without payload compare here too; the factories leave their messages empty, so equal
  // codes are enough.
  return message_ == other.message_;
}

}  // namespace OrvantaUploading
