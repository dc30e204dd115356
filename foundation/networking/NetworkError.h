#pragma once

#include <string_view>

#include "orvanta/platform/base/Error.h"

namespace OrvantaNetworking {

// The shared failures of network operations.
enum class NetworkError { dependencyError, invalidParameter, timedout, unknownServerError };

std::string_view errorDescription(NetworkError error);

}  // namespace OrvantaNetworking

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaNetworking::NetworkError> {
  static constexpr std::string_view domain() { return "OrvantaNetworking.NetworkError"; }
  // The code is the enumerator's position, from 0 for dependencyError to 3 for unknownServerError,
  // so reordering the enum changes the reported codes.
  static long code(OrvantaNetworking::NetworkError e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaNetworking::NetworkError e) {
    return std::string(OrvantaNetworking::errorDescription(e));
  }
};
