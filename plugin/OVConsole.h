#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/base/TerminalText.h"

namespace OrvantaAmbrelPlugin {

// One plain line on standard output, written whole and flushed, so that
// lines from tasks on other threads do not interleave. Control characters
// and line breaks in it (a file name's, a service's message's) are shown
// escaped: a line stays one line and cannot steer the terminal.
inline void consoleLine(std::string_view text) {
  const std::string line = OrvantaPlatform::escapedForTerminal(text);
  ::flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

}  // namespace OrvantaAmbrelPlugin
