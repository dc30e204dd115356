#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaUploading {

// The error codes of the upload endpoint's JSON answer.
enum class UploadAPIError : int {
  systemError = 5,
  quentaSubscriptionRequired = 6,
  invalidAccess = 31,
  corruptFile = 60,
  incompleteFile = 61,
  noFile = 62,
  maxAlbumCount = 63,
  unknownFileType = 64,
  videoNotAllowed = 65,
  tooLarge = 66,
  tooManyPixels = 67,
  uploadTargetAmbiguous = 68,
  uploadMediaConversionFailure = 69,
  unknownVideoCodec = 70,
  videoTooLong = 71,
  videoTooSmall = 72,
};

std::optional<UploadAPIError> uploadAPIErrorFromRawValue(std::int64_t rawValue);
// The fixed English text of a code. It is not part of the platform error
// made from the value.
std::string_view localizedDescription(UploadAPIError error);

// The codes after which trying the upload again cannot help: every code but
// noFile and uploadTargetAmbiguous.
const std::set<UploadAPIError>& UnrecoverableUploadAPIError();

// A service code that UploadAPIError does not list. Its platform error has
// the code 1; the service's code is in the user info under kCodeKey.
struct UnknownUploadAPIError {
  static constexpr const char* kDomain = "OrvantaUploading.UnknownUploadAPIError";
  static constexpr const char* kCodeKey = "code";
  std::int64_t code = 0;
};

OrvantaPlatform::ErrorPtr makeUnknownUploadAPIError(std::int64_t code);
// The service's code of an UnknownUploadAPIError.
std::optional<std::int64_t> unknownUploadAPIErrorCode(const OrvantaPlatform::ErrorPtr& error);
std::optional<std::int64_t> unknownUploadAPIErrorCode(const OrvantaPlatform::Error& error);

// The upload module's other failures.
enum class UploadError {
  api,
  network,
  preparation,
  unknownAPICode,
  notVerifiable,
  unknown,
  uploadOperation,
};

// The error of a case. The associated error of api, network, preparation and
// uploadOperation travels as the underlying error (network's may be null);
// unknownAPICode keeps its code in the user info under "code".
OrvantaPlatform::ErrorPtr makeUploadError(UploadError error,
                                          OrvantaPlatform::ErrorPtr associated = nullptr,
                                          std::optional<std::int64_t> code = std::nullopt);

// The payload of UploadError.preparation.
enum class UploadPreparationError {
  caching,
  duplicateCheck,
  unknown,
  entityNotInMemory,
  fingerprintFailed,
};

// The associated error of caching and duplicateCheck travels as the
// underlying error; unknown's description as the localized description.
OrvantaPlatform::ErrorPtr makeUploadPreparationError(
    UploadPreparationError error, OrvantaPlatform::ErrorPtr associated = nullptr,
    std::optional<std::string> description = std::nullopt);

// The outcome of one upload. On success both URIs are set and code and error
// are empty; otherwise both URIs are empty and error is set.
class UploadResponse {
 public:
  enum class Status { success, cancelled, retriableError, terminalError };

  Status status() const { return status_; }
  const std::optional<std::int64_t>& code() const { return code_; }
  const OrvantaPlatform::ErrorPtr& error() const { return error_; }
  const std::optional<std::string>& albumImageUri() const { return albumImageUri_; }
  const std::optional<std::string>& imageUri() const { return imageUri_; }

 private:
  friend UploadResponse makeUploadResponse(const std::optional<OrvantaPlatform::Data>& data,
                                           const OrvantaPlatform::ErrorPtr& error);
  UploadResponse(Status status, std::optional<std::int64_t> code, OrvantaPlatform::ErrorPtr error,
                 std::optional<std::string> albumImageUri, std::optional<std::string> imageUri);

  Status status_;
  std::optional<std::int64_t> code_;
  OrvantaPlatform::ErrorPtr error_;
  std::optional<std::string> albumImageUri_;
  std::optional<std::string> imageUri_;
};

// The one builder of responses, from the answer's body and the transport
// error; the HTTP status plays no part. A transport error decides first
// (NSURLErrorDomain -999 is cancelled, any other retriable); then a body
// with "stat" "ok" and an "Image" object holding the strings "AlbumImageUri"
// and "ImageUri" is a success; then a numeric "code" is a coded failure,
// terminal for the unrecoverable codes; anything else is not verifiable.
UploadResponse makeUploadResponse(const std::optional<OrvantaPlatform::Data>& data,
                                  const OrvantaPlatform::ErrorPtr& error);

}  // namespace OrvantaUploading

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaUploading::UploadAPIError> {
  static constexpr std::string_view domain() { return "OrvantaUploading.UploadAPIError"; }
  static long code(OrvantaUploading::UploadAPIError e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaUploading::UploadAPIError) { return {}; }
  // The service's refusal with its text and code; nothing beneath adds to it.
  static std::optional<UserMessage> userMessage(const Error& error);
};

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaUploading::UnknownUploadAPIError> {
  static constexpr std::string_view domain() {
    return OrvantaUploading::UnknownUploadAPIError::kDomain;
  }
  static long code(const OrvantaUploading::UnknownUploadAPIError&) { return 1; }
  static std::optional<std::string> description(const OrvantaUploading::UnknownUploadAPIError&) {
    return {};
  }
  // The service's refusal with its code; nothing beneath adds to it.
  static std::optional<UserMessage> userMessage(const Error& error);
};

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaUploading::UploadError> {
  static constexpr std::string_view domain() { return "OrvantaUploading.UploadError"; }
  static long code(OrvantaUploading::UploadError e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaUploading::UploadError) { return {}; }
  // An unreadable answer in words; an api or network failure leaves the
  // words to the error it wraps.
  static std::optional<UserMessage> userMessage(const Error& error);
};

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaUploading::UploadPreparationError> {
  static constexpr std::string_view domain() { return "OrvantaUploading.UploadPreparationError"; }
  static long code(OrvantaUploading::UploadPreparationError e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaUploading::UploadPreparationError) {
    return {};
  }
};
