#pragma once

#include <cstdio>
#include <string_view>

namespace OrvantaAmbrelPlugin {

// One plain line on standard output, written whole and flushed, so that
// lines from tasks on other threads do not interleave.
inline void consoleLine(std::string_view line) {
  ::flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

}  // namespace OrvantaAmbrelPlugin
