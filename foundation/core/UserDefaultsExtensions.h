#pragma once

#include <memory>

#include "orvanta/platform/storage/UserDefaults.h"

namespace OrvantaCore {

// The app-group defaults: the suite "group." + the main bundle identifier,
// or the standard defaults when that suite is refused. A new object on
// every call.
std::shared_ptr<OrvantaPlatform::UserDefaults> orvagyDefaults();

}  // namespace OrvantaCore
