#pragma once

#include <string_view>

#include "orvanta/plugin/host/AXPluginEntry.h"

namespace OrvantaAmbrelPlugin {

// One console line of the plug-in: handed to the host's console function when
// the host gave one, else written whole to standard output, flushed, with its
// control characters shown escaped (see OrvantaPlatform::printLine).
void consoleLine(std::string_view text);

// Where consoleLine writes from now on, for the whole process; a null
// function means standard output.
void setConsole(AXPluginConsoleFunction function, void* context);

}  // namespace OrvantaAmbrelPlugin
