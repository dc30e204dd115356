#include "orvanta/foundation/networking/NetworkError.h"

namespace OrvantaNetworking {

std::string_view errorDescription(NetworkError error) {
  switch (error) {
    case NetworkError::dependencyError:
      return "A dependency of the network operation failed.";
    case NetworkError::invalidParameter:
      return "The network operation sent an invalid parameter in the request.";
    case NetworkError::timedout:
      return "The network operation timed out.";
    case NetworkError::unknownServerError:
      return "The server sent a response the app wasn't expecting.";
  }
  // Reached for a value outside the enum, such as one cast from an integer; the result is then
  // empty.
  return {};
}

}  // namespace OrvantaNetworking
