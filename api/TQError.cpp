#include "orvanta/api/TQError.h"

#include <utility>

namespace OrvantaAPI {

// A plain cast would accept numbers that name no kind, so each is listed: 402 gives billingError,
// 6 gives nothing. A new kind needs a case here and in message().
std::optional<TQAPIErrorType> tqAPIErrorTypeFromRawValue(long rawValue) {
  switch (rawValue) {
    case 1:
      return TQAPIErrorType::invalidFormedRequest;
    case 2:
      return TQAPIErrorType::nilRequest;
    case 3:
      return TQAPIErrorType::sessionTaskFailure;
    case 4:
      return TQAPIErrorType::requestCanceled;
    case 5:
      return TQAPIErrorType::sessionError;
    case 100:
      return TQAPIErrorType::emptyResponse;
    case 402:
      return TQAPIErrorType::billingError;
    case 9999:
      return TQAPIErrorType::unknown;
    default:
      return std::nullopt;
  }
}

std::string_view message(TQAPIErrorType type) {
  switch (type) {
    case TQAPIErrorType::invalidFormedRequest:
      return "invalidly formed request";
    case TQAPIErrorType::nilRequest:
      return "nil request";
    case TQAPIErrorType::sessionTaskFailure:
      return "session task failure";
    case TQAPIErrorType::requestCanceled:
      return "request cancelled";
    case TQAPIErrorType::sessionError:
      return "session error";
    case TQAPIErrorType::emptyResponse:
      return "empty response";
    case TQAPIErrorType::billingError:
      return "account suspended or closed";
    case TQAPIErrorType::unknown:
      return "unknown error";
  }
  return "unknown error";
}

TQErrorPtr makeTQError(TQAPIErrorType type, std::map<std::string, std::string> userInfo) {
  auto e = std::make_shared<TQError>();
  e->domain = TQAPIErrorDomain;
  e->code = static_cast<long>(type);
  e->userInfo = std::move(userInfo);
  e->type = type;
  return e;
}

// The type stays at its default whatever the code. With code 402 the type is unknown, yet
// userMessage still finds "account suspended or closed", because it reads the code.
TQErrorPtr makeTQError(std::string_view, long code, std::map<std::string, std::string> userInfo) {
  auto e = std::make_shared<TQError>();
  e->domain = TQAPIErrorDomain;
  e->code = code;
  e->userInfo = std::move(userInfo);
  return e;
}

}  // namespace OrvantaAPI

std::optional<OrvantaPlatform::UserMessage>
OrvantaPlatform::ErrorTraits<OrvantaAPI::TQAPIErrorType>::userMessage(const Error& error) {
  if (error.userInfo.count(Error::kLocalizedDescriptionKey)) return std::nullopt;
  auto type = OrvantaAPI::tqAPIErrorTypeFromRawValue(error.code);
  // A code outside the list, such as 500, gives no message rather than "unknown error".
  if (!type) return std::nullopt;
  return UserMessage{std::string(OrvantaAPI::message(*type))};
}
