/*
 * Builds the signed PUT request that uploads one file. uploadRequest checks the file name, parses
 * the address, writes the fixed headers, adds the one header for the destination's kind and signs
 * last; a failed check returns an UploadError and drops the half-built request. No state is kept
 * between calls. The rest maps header fields to their names and back, reads or writes a header by
 * field, and words an UploadError for the user.
 */
#include "orvanta/uploading/UploadRequest.h"

#include <array>
#include <memory>
#include <utility>

#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/platform/net/URL.h"
#include "orvanta/sdk/OAuthSigner.h"
#include "orvanta/sdk/OrvantaURLs.h"
#include "orvanta/sdk/StringExtensions.h"

namespace OrvantaUploading::TQAPI {

using OrvantaPlatform::URLRequest;

namespace {

// uploadHeaderFieldFromRawValue searches this list, so a new enumerator must be added here as well
// as in rawValue, or its name will not be found.
constexpr std::array<UploadHeaderField, 9> kAllFields = {
    UploadHeaderField::albumUri,     UploadHeaderField::filename,
    UploadHeaderField::imageUri,     UploadHeaderField::nodeUri,
    UploadHeaderField::responseType, UploadHeaderField::systemAlbumType,
    UploadHeaderField::uploader,     UploadHeaderField::userAgent,
    UploadHeaderField::version,
};

// Text that would end or split a header line.
bool breaksHeader(std::string_view text) {
  // The length 3 is given because a view made from the bare literal would stop at the NUL and
  // leave it out of the searched set.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool usableHeaderText(std::string_view text) {
  return !text.empty() && !breaksHeader(text);
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run.
std::string_view rawValue(UploadHeaderField field) {
  switch (field) {
    case UploadHeaderField::albumUri:
      return "X-Orva-AlbumUri";
    case UploadHeaderField::filename:
      return "X-Orva-FileName";
    case UploadHeaderField::imageUri:
      return "X-Orva-ImageUri";
    case UploadHeaderField::nodeUri:
      return "X-Orva-NodeUri";
    case UploadHeaderField::responseType:
      return "X-Orva-ResponseType";
    case UploadHeaderField::systemAlbumType:
      return "X-Orva-SystemAlbumType";
    case UploadHeaderField::uploader:
      return "X-Orva-Uploader";
    case UploadHeaderField::userAgent:
      return "User-Agent";
    case UploadHeaderField::version:
      return "X-Orva-Version";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return {};
}

// Reverses rawValue by comparing the text with each field's name, so "User-Agent" gives userAgent
// and "user-agent" gives nothing.
std::optional<UploadHeaderField> uploadHeaderFieldFromRawValue(std::string_view text) {
  for (auto field : kAllFields) {
    if (rawValue(field) == text) return field;
  }
  return std::nullopt;
}

OrvantaPlatform::Result<URLRequest> uploadRequest(const UploadDestination& destination,
                                                  const std::string& destinationFilename) {
  using OrvantaPlatform::toError;
  // Checked before anything is built, since the same text goes unescaped into X-Orva-FileName
  // below.
  if (!usableHeaderText(destinationFilename)) {
    return toError(UploadError::invalidDestinationFilename);
  }
  auto url = OrvantaPlatform::URL::parse(OrvantaSDK::OrvantaURLs::UPLOAD_URL() + "/" +
                                         OrvantaSDK::URLEncoded(destinationFilename));
  // An address that does not parse gives the same error as a bad file name, so a caller cannot
  // tell the two apart.
  if (!url) return toError(UploadError::invalidDestinationFilename);

  URLRequest request(std::move(*url),
                     OrvantaPlatform::URLRequestCachePolicy::UseProtocolCachePolicy,
                     URLRequest::kDefaultTimeoutInterval);
  request.setHTTPMethod("PUT");
  // Replaces the default interval that the constructor was given.
  request.setTimeoutInterval(kUploadTimeoutInterval);

  const std::string userAgent = OrvantaCore::TQNetworking::userAgent();
  request.setValue(destinationFilename, "X-Orva-FileName");
  request.setValue("v2", "X-Orva-Version");
  request.setValue("JSON", "X-Orva-ResponseType");
  request.setValue(userAgent, "X-Orva-Uploader");
  request.setValue(userAgent, "User-Agent");

  // One destination header is set per request. The three URI kinds are checked first, each with
  // its own error; a system album needs no check because its text comes from an enumerator.
  switch (destination.kind()) {
    case UploadDestination::Kind::album:
      if (!usableHeaderText(destination.uri())) return toError(UploadError::invalidAlbumUri);
      request.setValue(destination.uri(), "X-Orva-AlbumUri");
      break;
    case UploadDestination::Kind::node:
      if (!usableHeaderText(destination.uri())) return toError(UploadError::invalidNodeUri);
      request.setValue(destination.uri(), "X-Orva-NodeUri");
      break;
    case UploadDestination::Kind::image:
      if (!usableHeaderText(destination.uri())) return toError(UploadError::invalidImageUri);
      request.setValue(destination.uri(), "X-Orva-ImageUri");
      break;
    case UploadDestination::Kind::systemAlbum:
      request.setValue(std::string(rawValue(destination.systemAlbumType())),
                       "X-Orva-SystemAlbumType");
      break;
  }

  // The signature is made once the method, address and other headers are in place. Changing the
  // method or address afterwards would leave it describing a different request.
  OrvantaSDK::sign(request, OrvantaCore::TQNetworking::tokenCredential());
  return request;
}

}  // namespace OrvantaUploading::TQAPI

namespace OrvantaUploading {

// Goes through rawValue, so callers name a header by its field and do not repeat its spelling.
void setValue(OrvantaPlatform::URLRequest& request, std::optional<std::string> value,
              TQAPI::UploadHeaderField field) {
  request.setValue(std::move(value), TQAPI::rawValue(field));
}

std::optional<std::string> value(const OrvantaPlatform::URLRequest& request,
                                 TQAPI::UploadHeaderField field) {
  return request.value(TQAPI::rawValue(field));
}

}  // namespace OrvantaUploading

// Only the file name error has its own text. The three URI errors share the second message, so the
// error's code is needed to tell them apart.
std::optional<OrvantaPlatform::UserMessage> OrvantaPlatform::ErrorTraits<
    OrvantaUploading::TQAPI::UploadError>::userMessage(const Error& error) {
  if (isError(error, OrvantaUploading::TQAPI::UploadError::invalidDestinationFilename)) {
    return UserMessage{
        "the file name cannot be sent to the service: it is empty or holds a line break", true};
  }
  return UserMessage{"the address of the album from the service cannot be used for the upload",
                     true};
}
