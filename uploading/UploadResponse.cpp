/*
 * Turns the end of an upload into one UploadResponse and builds the errors it carries.
 * makeUploadResponse looks at the transport error, then at the JSON body, and returns at the first
 * case that fits; a service code goes through uploadAPIErrorFromRawValue and then the
 * unrecoverable set, which decides between a terminal and a retriable status. The error builders
 * place wrapped errors and service codes where the userMessage functions at the end find them
 * again. The only lasting state is the constant set of codes.
 */
#include "orvanta/uploading/UploadResponse.h"

#include <utility>

#include "orvanta/sdk/DataExtensions.h"

namespace OrvantaUploading {

using OrvantaPlatform::Error;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Value;

// The codes have gaps, so each is listed before the cast: 62 becomes noFile, while 30 gives
// nothing. Testing the 64-bit value first also keeps 4294967301 from being cut down to 5. A new
// enumerator needs its case here, or it is treated as unknown.
std::optional<UploadAPIError> uploadAPIErrorFromRawValue(std::int64_t rawValue) {
  switch (rawValue) {
    case 5:
    case 6:
    case 31:
    case 60:
    case 61:
    case 62:
    case 63:
    case 64:
    case 65:
    case 66:
    case 67:
    case 68:
    case 69:
    case 70:
    case 71:
    case 72:
      return static_cast<UploadAPIError>(rawValue);
    default:
      return std::nullopt;
  }
}

// Gives views of literals, which never expire, and an empty view for a value outside the
// enumerators.
std::string_view localizedDescription(UploadAPIError error) {
  using E = UploadAPIError;
  switch (error) {
    case E::systemError:
      return "A system error occurred";
    case E::quentaSubscriptionRequired:
      return "Quenta Subscription is required";
    case E::invalidAccess:
      return "Invalid access";
    case E::corruptFile:
      return "Corrupt file";
    case E::incompleteFile:
      return "Incomplete file";
    case E::noFile:
      return "No file";
    case E::maxAlbumCount:
      return "Album is at maximum capacity";
    case E::unknownFileType:
      return "Unknown file type";
    case E::videoNotAllowed:
      return "This video type is not allowed";
    case E::tooLarge:
      return "Upload exceeds maximum size";
    case E::tooManyPixels:
      return "Too many pixels";
    case E::uploadTargetAmbiguous:
      return "Unknown upload target";
    case E::uploadMediaConversionFailure:
      return "Upload conversion failure";
    case E::unknownVideoCodec:
      return "Unknown video codec";
    case E::videoTooLong:
      return "Video exceeds duration limit";
    case E::videoTooSmall:
      return "Video too small";
  }
  return {};
}

// Built on the first call and shared by reference after that; C++ makes this initialization
// thread-safe. A code left out of the set is reported as retriable by makeUploadResponse, so a new
// lasting failure has to be added here.
const std::set<UploadAPIError>& UnrecoverableUploadAPIError() {
  using E = UploadAPIError;
  static const std::set<UploadAPIError> set = {
      E::systemError,
      E::quentaSubscriptionRequired,
      E::invalidAccess,
      E::corruptFile,
      E::incompleteFile,
      E::maxAlbumCount,
      E::unknownFileType,
      E::videoNotAllowed,
      E::tooLarge,
      E::tooManyPixels,
      E::uploadMediaConversionFailure,
      E::unknownVideoCodec,
      E::videoTooLong,
      E::videoTooSmall,
  };
  return set;
}

// The service's code is stored as decimal text, for example 99 as "99", and
// unknownUploadAPIErrorCode turns it back into a number.
ErrorPtr makeUnknownUploadAPIError(std::int64_t code) {
  return OrvantaPlatform::makeError(UnknownUploadAPIError::kDomain, 1, std::nullopt, std::nullopt,
                                    {{UnknownUploadAPIError::kCodeKey, std::to_string(code)}});
}

// A null error gives nothing; otherwise the overload below does the work.
std::optional<std::int64_t> unknownUploadAPIErrorCode(const ErrorPtr& error) {
  return error ? unknownUploadAPIErrorCode(*error) : std::nullopt;
}

std::optional<std::int64_t> unknownUploadAPIErrorCode(const OrvantaPlatform::Error& error) {
  // The domain is tested first because makeUploadError also stores a value under "code".
  if (error.domain != UnknownUploadAPIError::kDomain) return std::nullopt;
  auto it = error.userInfo.find(UnknownUploadAPIError::kCodeKey);
  if (it == error.userInfo.end()) return std::nullopt;
  // std::stoll throws when the text does not start with a number or the number does not fit; both
  // end as nothing.
  try {
    return std::stoll(it->second);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The platform code is the enumerator's position, so network gives 1 and notVerifiable gives 4;
// reordering the enum would change the codes. Whether the associated error and code suit the case
// is left to the caller.
ErrorPtr makeUploadError(UploadError error, ErrorPtr associated, std::optional<std::int64_t> code) {
  using T = OrvantaPlatform::ErrorTraits<UploadError>;
  std::map<std::string, std::string> userInfo;
  if (code) userInfo.emplace("code", std::to_string(*code));
  return OrvantaPlatform::makeError(std::string(T::domain()), T::code(error), std::nullopt,
                                    std::nullopt, std::move(userInfo), std::move(associated));
}

// The description goes in as makeError's localized text, unlike in makeUploadError, which passes
// none.
ErrorPtr makeUploadPreparationError(UploadPreparationError error, ErrorPtr associated,
                                    std::optional<std::string> description) {
  using T = OrvantaPlatform::ErrorTraits<UploadPreparationError>;
  return OrvantaPlatform::makeError(std::string(T::domain()), T::code(error),
                                    std::move(description), std::nullopt, {},
                                    std::move(associated));
}

// Stores what it is given without checking that the fields agree; makeUploadResponse, the friend
// that calls it, has to pass matching ones.
UploadResponse::UploadResponse(Status status, std::optional<std::int64_t> code, ErrorPtr error,
                               std::optional<std::string> albumImageUri,
                               std::optional<std::string> imageUri)
    : status_(status),
      code_(code),
      error_(std::move(error)),
      albumImageUri_(std::move(albumImageUri)),
      imageUri_(std::move(imageUri)) {}

UploadResponse makeUploadResponse(const std::optional<OrvantaPlatform::Data>& data,
                                  const ErrorPtr& error) {
  using Status = UploadResponse::Status;
  // Data that came along with a transport error is not looked at.
  if (error) {
    // Both domain and code must match, because the same number in another domain means something
    // else. A cancelled response still carries the wrapped network error.
    bool cancelled = error->domain == Error::kURLErrorDomain &&
                     error->code == OrvantaPlatform::URLError::kCancelled;
    return UploadResponse(cancelled ? Status::cancelled : Status::retriableError, std::nullopt,
                          makeUploadError(UploadError::network, error), std::nullopt, std::nullopt);
  }

  // Without a body there is no JSON, and control drops to the notVerifiable answer at the end.
  std::optional<OrvantaPlatform::Map> json = data ? OrvantaSDK::toJSON(*data) : std::nullopt;
  if (json) {
    const Value* stat = json->find("stat");
    const Value* image = json->find("Image");
    // A body that says "ok" but lacks the image object or one of its URIs is not a success. It
    // falls on to the code check and, without a code, ends as notVerifiable.
    if (stat && stat->asString() && *stat->asString() == "ok" && image && image->isMap()) {
      auto albumImageUri = image->getString("AlbumImageUri");
      auto imageUri = image->getString("ImageUri");
      if (albumImageUri && imageUri) {
        return UploadResponse(Status::success, std::nullopt, nullptr, std::move(albumImageUri),
                              std::move(imageUri));
      }
    }
    // Code 66 is known and in the set, so it is terminal; 62 is known but not in the set, so it is
    // retriable; 99 is unknown and also retriable. The number is kept in the response each time.
    if (const Value* codeValue = json->find("code")) {
      if (auto code = codeValue->asExactInteger()) {
        if (auto known = uploadAPIErrorFromRawValue(*code)) {
          bool terminal = UnrecoverableUploadAPIError().contains(*known);
          return UploadResponse(terminal ? Status::terminalError : Status::retriableError, code,
                                OrvantaPlatform::toError(*known), std::nullopt, std::nullopt);
        }
        return UploadResponse(Status::retriableError, code, makeUnknownUploadAPIError(*code),
                              std::nullopt, std::nullopt);
      }
    }
  }
  return UploadResponse(Status::retriableError, std::nullopt,
                        makeUploadError(UploadError::notVerifiable), std::nullopt, std::nullopt);
}

}  // namespace OrvantaUploading

// Code 66 reads "the service refused the file: Upload exceeds maximum size (code 66)"; an unlisted
// code has "error" in place of the text.
std::optional<OrvantaPlatform::UserMessage>
OrvantaPlatform::ErrorTraits<OrvantaUploading::UploadAPIError>::userMessage(const Error& error) {
  auto code = OrvantaUploading::uploadAPIErrorFromRawValue(error.code);
  return UserMessage{
      "the service refused the file: " +
          (code ? std::string(OrvantaUploading::localizedDescription(*code)) : "error") +
          " (code " + std::to_string(error.code) + ")",
      true};
}

std::optional<OrvantaPlatform::UserMessage> OrvantaPlatform::ErrorTraits<
    OrvantaUploading::UnknownUploadAPIError>::userMessage(const Error& error) {
  // The platform code is 1 for each of these errors, so the number to show has to come from the
  // user info.
  auto code = OrvantaUploading::unknownUploadAPIErrorCode(error);
  return UserMessage{"the service refused the file with code " +
                         (code ? std::to_string(*code) : std::string("unknown")),
                     true};
}

std::optional<OrvantaPlatform::UserMessage>
OrvantaPlatform::ErrorTraits<OrvantaUploading::UploadError>::userMessage(const Error& error) {
  using E = OrvantaUploading::UploadError;
  if (isError(error, E::notVerifiable)) {
    return UserMessage{"the service's answer to the upload could not be read"};
  }
  // The empty message defers to the underlying error, so it is given only when there is one; a
  // network error without one falls through to nothing.
  if ((isError(error, E::network) || isError(error, E::api)) && error.underlying) {
    return UserMessage{};
  }
  return std::nullopt;
}
