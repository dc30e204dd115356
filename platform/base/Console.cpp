/*
 * Escapes a line, then writes it, its newline and the flush under one hold of stdout's lock, which
 * the inner stdio calls can take again.
 */
#include "orvanta/platform/base/Console.h"

#include <cstdio>
#include <string>

#include "orvanta/platform/base/TerminalText.h"

namespace OrvantaPlatform {

void printLine(std::string_view text) {
  const std::string line = escapedForTerminal(text);
  ::flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

}  // namespace OrvantaPlatform
