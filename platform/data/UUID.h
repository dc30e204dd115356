#pragma once

#include <string>
#include <string_view>

namespace OrvantaPlatform {

// A new random (version 4) UUID in its 36-character text form, upper-case as
// the platform writes it unless lowercase is asked for.
std::string makeUUIDString(bool lowercase = false);

// The name-based (version 5, SHA-1) UUID of a URL in the URL namespace of
// RFC 4122, upper-case: the same URL always gives the same UUID.
std::string makeNameBasedUUIDString(std::string_view url);

}  // namespace OrvantaPlatform
