#pragma once

#include <string_view>

namespace OrvantaPlatform {

// One plain line on standard output, written whole and flushed, so that
// lines from other threads do not interleave. Control characters and line
// breaks in it (a file name's, a service's message's) are shown escaped: a
// line stays one line and cannot steer the terminal.
void printLine(std::string_view text);

}  // namespace OrvantaPlatform
