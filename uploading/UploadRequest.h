#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/net/URLRequest.h"
#include "orvanta/uploading/UploadDestination.h"

// The upload request that the upload module adds to the API layer's endpoint
// factory.
namespace OrvantaUploading::TQAPI {

// The names of every header the upload request can carry.
enum class UploadHeaderField {
  albumUri,
  filename,
  imageUri,
  nodeUri,
  responseType,
  systemAlbumType,
  uploader,
  userAgent,
  version,
};

std::string_view rawValue(UploadHeaderField field);
// Exact, case-sensitive match of a raw value.
std::optional<UploadHeaderField> uploadHeaderFieldFromRawValue(std::string_view text);

enum class UploadError {
  invalidAlbumUri,
  invalidDestinationFilename,
  invalidImageUri,
  invalidNodeUri,
};

inline constexpr double kUploadTimeoutInterval = 300;

// The signed PUT of one file to UPLOAD_URL + "/" + the percent-encoded file
// name, with the headers "X-Orva-FileName", "X-Orva-Version",
// "X-Orva-ResponseType", "X-Orva-Uploader", "User-Agent", the destination's
// header and "Authorization", in that order, and a time-out of 300 s. Fails
// with UploadError for an empty file name or URI, and for a file name or URI
// holding CR, LF or NUL, which may not become header text.
OrvantaPlatform::Result<OrvantaPlatform::URLRequest> uploadRequest(
    const UploadDestination& destination, const std::string& destinationFilename);

}  // namespace OrvantaUploading::TQAPI

namespace OrvantaUploading {

// Sets (with nothing: removes) or reads the header that field names.
void setValue(OrvantaPlatform::URLRequest& request, std::optional<std::string> value,
              TQAPI::UploadHeaderField field);
std::optional<std::string> value(const OrvantaPlatform::URLRequest& request,
                                 TQAPI::UploadHeaderField field);

}  // namespace OrvantaUploading

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaUploading::TQAPI::UploadError> {
  static constexpr std::string_view domain() { return "OrvantaAPI.TQAPI.UploadError"; }
  static long code(OrvantaUploading::TQAPI::UploadError e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaUploading::TQAPI::UploadError) { return {}; }
  static std::optional<UserMessage> userMessage(const Error& error);
};
