#pragma once

#include <string>

namespace OrvantaPlatform {

// A new random (version 4) UUID in its 36-character text form, upper-case as
// the platform writes it unless lowercase is asked for.
std::string makeUUIDString(bool lowercase = false);

}  // namespace OrvantaPlatform
