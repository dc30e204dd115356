#pragma once

// The command line that the stand-alone emulators share (orvanta-emulator
// and the benchmarks' emulator): the options, starting the emulator they
// describe, and serving until a signal while following a fault file.

#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/testing/Emulator.h"
#include "orvanta/testing/FaultFile.h"

namespace OrvantaTesting {

class EmulatorCommandLine {
 public:
  struct User {
    std::string name;
    std::string password;
    std::optional<std::string> code;
  };

  enum class Outcome { Taken, NotMine, Invalid };
  // Reads the option at argv[i] and its value (advancing i); Invalid with
  // `error` for a bad or missing value.
  Outcome take(int argc, char** argv, int& i, std::string& error);
  // Takes the client credential from ORVANTA_CONSUMER_KEY and
  // ORVANTA_CONSUMER_SECRET where the options give none; false with `error`
  // when it is still missing.
  bool completeCredential(std::string& error);
  // The lines of usage for these options.
  static const char* usage();

  // Reads the whole command line, `more` taking what these options do not
  // (returning false for what it does not know either); prints usage or the
  // problem (`program` naming itself). The exit code to end with, or nothing
  // to go on.
  using Extra = std::function<bool(int argc, char** argv, int& i)>;
  std::optional<int> parse(int argc, char** argv, const std::string& program,
                           const std::string& extraUsage, const Extra& more);

  // Blocks SIGINT, SIGTERM and `signals` before any thread starts, starts the
  // emulator with its users and faults, prints its export lines, and serves
  // until SIGINT or SIGTERM, following the fault file and handing each of
  // `signals` to onSignal. The exit code.
  using OnSignal = std::function<void(int signal, Emulator& emulator)>;
  int run(const std::string& program, const std::vector<int>& signals, const OnSignal& onSignal);

  EmulatorOptions options;
  std::vector<User> users;
  std::optional<std::string> faultsPath;
};

}  // namespace OrvantaTesting
