#pragma once

#include <string_view>

#include "orvanta/platform/base/Console.h"

namespace OrvantaAmbrelPlugin {

// One plain line on standard output, whole, flushed and with its control
// characters shown escaped (see OrvantaPlatform::printLine).
inline void consoleLine(std::string_view text) {
  OrvantaPlatform::printLine(text);
}

}  // namespace OrvantaAmbrelPlugin
