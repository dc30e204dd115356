// orvanta-emulator: the local service emulator as a program of its own, for
// demos and manual runs. Prints shell export lines that route the service's
// hosts to it, then serves until SIGINT or SIGTERM.

#include "orvanta/testing/EmulatorCommandLine.h"

int main(int argc, char** argv) {
  OrvantaTesting::EmulatorCommandLine commandLine;
  if (auto exitCode = commandLine.parse(argc, argv, "orvanta-emulator", "", nullptr)) {
    return *exitCode;
  }
  return commandLine.run("orvanta-emulator", {}, nullptr);
}
