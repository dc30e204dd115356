#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/base/Error.h"

namespace OrvantaAPI {

inline constexpr const char* TQAPIErrorDomain = "TQAPIErrorDomain";

// The kinds of API failure; the raw value is the error's code.
enum class TQAPIErrorType {
  invalidFormedRequest = 1,
  nilRequest = 2,
  sessionTaskFailure = 3,
  requestCanceled = 4,
  sessionError = 5,
  emptyResponse = 100,
  billingError = 402,
  unknown = 9999,
};

std::optional<TQAPIErrorType> tqAPIErrorTypeFromRawValue(long rawValue);
std::string_view message(TQAPIErrorType type);

// The API layer's error: always in TQAPIErrorDomain. The kind's message is
// not put into the user info; read it from message(type).
struct TQError : OrvantaPlatform::Error {
  TQAPIErrorType type = TQAPIErrorType::unknown;
};

using TQErrorPtr = std::shared_ptr<const TQError>;

// Code = the kind's raw value, the user info as given.
TQErrorPtr makeTQError(TQAPIErrorType type, std::map<std::string, std::string> userInfo = {});
// The platform initializer's form: the domain is not used, code and user info
// are kept, and the kind is unknown.
TQErrorPtr makeTQError(std::string_view domain, long code,
                       std::map<std::string, std::string> userInfo = {});

}  // namespace OrvantaAPI

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaAPI::TQAPIErrorType> {
  static constexpr std::string_view domain() { return OrvantaAPI::TQAPIErrorDomain; }
  static long code(OrvantaAPI::TQAPIErrorType e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaAPI::TQAPIErrorType) { return {}; }
  // The kind's message, unless the error carries a description of its own.
  static std::optional<UserMessage> userMessage(const Error& error);
};
