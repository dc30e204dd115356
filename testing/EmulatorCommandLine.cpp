/*
 * Turns command-line options into an emulator's settings, then runs that emulator until a signal
 * ends it. parse() walks argv, lets take() consume the options it knows and a caller's hook the
 * rest, and then has completeCredential() fill gaps from the environment. What they gather stays
 * in options, users and faultsPath, which run() reads, so the parsing has to come first. Exit code
 * 2 stands for a bad command line or a first fault file that failed, 1 for an emulator that did
 * not start.
 */
#include "orvanta/testing/EmulatorCommandLine.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace OrvantaTesting {

namespace {

// Splits at the first two colons only, so a name or password cannot hold a colon but a code can:
// "ann:pw:1:2" gives the code "1:2". An empty part is refused, as in ":pw", "ann:" or "ann:pw:".
std::optional<EmulatorCommandLine::User> parseUser(const std::string& text) {
  auto first = text.find(':');
  if (first == std::string::npos || first == 0) return std::nullopt;
  EmulatorCommandLine::User user;
  user.name = text.substr(0, first);
  std::string rest = text.substr(first + 1);
  auto second = rest.find(':');
  // Without a second colon, second is npos and this takes the whole rest as the password.
  user.password = rest.substr(0, second);
  if (second != std::string::npos) user.code = rest.substr(second + 1);
  if (user.password.empty() || (user.code && user.code->empty())) return std::nullopt;
  return user;
}

// A whole decimal number from min to max, with a K, M or G (binary) suffix
// when `sized`.
std::optional<unsigned long long> parseNumber(const std::string& text, unsigned long long min,
                                              unsigned long long max, bool sized) {
  // strtoull itself would skip leading blanks and accept a sign, wrapping "-1" to a huge number,
  // so the first character has to be a digit.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  char* end = nullptr;
  // strtoull reports overflow through errno and leaves it alone on success, so a stale value must
  // be cleared first.
  errno = 0;
  unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return std::nullopt;
  std::string suffix = end;
  unsigned long long scale = 1;
  if (sized && suffix == "K") scale = 1ull << 10;
  if (sized && suffix == "M") scale = 1ull << 20;
  if (sized && suffix == "G") scale = 1ull << 30;
  // A scale still at 1 means the suffix was not accepted: "5x", "5k" and "5KB" end here, and so
  // does "5K" when `sized` is false.
  if (!suffix.empty() && scale == 1) return std::nullopt;
  // Comparing with max / scale first keeps n * scale from overflowing. With a max of 2^40 and the
  // suffix G the quotient is 1024, so "1024G" passes and "1025G" is refused before any
  // multiplication.
  if (n > max / scale || n * scale < min || n * scale > max) return std::nullopt;
  return n * scale;
}

}  // namespace

const char* EmulatorCommandLine::usage() {
  return "  --port N                       (default: any free port)\n"
         "  --state DIR                    keep what the service holds across restarts\n"
         "  --user NAME:PASSWORD[:CODE]    an account, with a one-time code (repeatable)\n"
         "  --consumer-key KEY, --consumer-secret SECRET\n"
         "                                 (default: ORVANTA_CONSUMER_KEY, _SECRET)\n"
         "  --domain DOMAIN                (default: orvanta.com)\n"
         "  --analytics-host HOST          (default: collector.orvanta.com)\n"
         "  --faults FILE                  the faults of a JSON list, read again when it changes\n"
         "  --latency MS                   wait this long before every answer\n"
         "  --max-body-size SIZE           refuse larger bodies with 413 (K, M, G; default 512M)\n";
}

// On Taken, i is left on the value, so the caller's own ++i reaches the next option. NotMine
// leaves i where it was, which lets another parser try the same argument.
EmulatorCommandLine::Outcome EmulatorCommandLine::take(int argc, char** argv, int& i,
                                                       std::string& error) {
  const std::string arg = argv[i];
  static const char* kOptions[] = {
      "--port",   "--state",          "--user",   "--consumer-key", "--consumer-secret",
      "--domain", "--analytics-host", "--faults", "--latency",      "--max-body-size"};
  bool known = false;
  for (const char* o : kOptions) known = known || arg == o;
  if (!known) return Outcome::NotMine;
  if (i + 1 >= argc) {
    error = arg + " needs a value";
    return Outcome::Invalid;
  }
  // Whatever follows is the value, even when it starts with dashes.
  const std::string value = argv[++i];
  if (arg == "--port") {
    auto port = parseNumber(value, 0, 65535, false);
    if (!port) {
      error = "invalid port " + value;
      return Outcome::Invalid;
    }
    options.port = static_cast<int>(*port);
  } else if (arg == "--state") {
    options.stateDir = value;
  } else if (arg == "--user") {
    auto user = parseUser(value);
    if (!user) {
      error = "--user takes NAME:PASSWORD[:CODE]";
      return Outcome::Invalid;
    }
    // Accounts add up over repeated options; for the other options the last one given wins.
    users.push_back(*user);
  } else if (arg == "--consumer-key") {
    options.consumerKey = value;
  } else if (arg == "--consumer-secret") {
    options.consumerSecret = value;
  } else if (arg == "--domain") {
    options.domain = value;
  } else if (arg == "--analytics-host") {
    options.analyticsHost = value;
  } else if (arg == "--faults") {
    faultsPath = value;
  } else if (arg == "--latency") {
    auto ms = parseNumber(value, 0, 60000, false);
    if (!ms) {
      error = "--latency takes milliseconds from 0 to 60000";
      return Outcome::Invalid;
    }
    options.latency = std::chrono::milliseconds(*ms);
  } else {
    // No name test is needed, as the check against kOptions leaves only --max-body-size. A new
    // option added there without its own branch would be parsed as a size here.
    auto size = parseNumber(value, 1, 1ull << 40, true);
    if (!size) {
      error = "--max-body-size takes bytes, or a number with K, M or G";
      return Outcome::Invalid;
    }
    options.maxBodySize = static_cast<std::size_t>(*size);
  }
  return Outcome::Taken;
}

bool EmulatorCommandLine::completeCredential(std::string& error) {
  // The command line wins over the environment, and an empty value counts as not given in either
  // place.
  if (options.consumerKey.empty()) {
    if (const char* key = std::getenv("ORVANTA_CONSUMER_KEY")) options.consumerKey = key;
  }
  if (options.consumerSecret.empty()) {
    if (const char* secret = std::getenv("ORVANTA_CONSUMER_SECRET")) {
      options.consumerSecret = secret;
    }
  }
  if (options.consumerKey.empty() || options.consumerSecret.empty()) {
    error =
        "the client credential is needed: set ORVANTA_CONSUMER_KEY and ORVANTA_CONSUMER_SECRET, "
        "or pass --consumer-key and --consumer-secret";
    return false;
  }
  return true;
}

std::optional<int> EmulatorCommandLine::parse(int argc, char** argv, const std::string& program,
                                              const std::string& extraUsage, const Extra& more) {
  auto usageTo = [&](std::ostream& out) {
    out << "usage: " << program << " " << extraUsage << "[OPTION]...\n" << usage();
  };
  std::string error;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Tested before take(), so help needs no credential. It is seen only where an option is
    // expected: in "--state -h" the "-h" is the directory.
    if (arg == "--help" || arg == "-h") {
      usageTo(std::cout);
      return 0;
    }
    switch (take(argc, argv, i, error)) {
      case Outcome::Taken:
        continue;
      case Outcome::Invalid:
        std::cerr << program << ": " << error << "\n";
        return 2;
      case Outcome::NotMine:
        // The hook gets i by reference and can step over values of its own. An empty std::function
        // would throw when called, hence the test.
        if (more && more(argc, argv, i)) continue;
        std::cerr << program << ": unknown option " << arg << "\n";
        usageTo(std::cerr);
        return 2;
    }
  }
  // Waits until all arguments are read, so the order of the options does not matter.
  if (!completeCredential(error)) {
    std::cerr << program << ": " << error << "\n";
    return 2;
  }
  return std::nullopt;
}

int EmulatorCommandLine::run(const std::string& program, const std::vector<int>& signals,
                             const OnSignal& onSignal) {
  // Blocked before any thread starts, so that only this thread takes them.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  for (int s : signals) sigaddset(&blocked, s);
  // New threads inherit the mask of the thread that creates them. A blocked signal stays pending,
  // so a SIGTERM during start-up is picked up by the loop below instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  auto report = [&](const std::string& line) {
    std::cerr << program << ": " << line << "\n" << std::flush;
  };

  Emulator emulator(options);
  if (!emulator.ok()) {
    report(emulator.startError());
    return 1;
  }
  for (const auto& user : users) emulator.addUser(user.name, user.password, user.code);
  std::optional<FaultFile> faults;
  if (faultsPath) {
    faults.emplace(*faultsPath);
    std::string message;
    // A missing file counts as loaded with 0 faults, so the service can start before the file is
    // written. Only at this first look does a failure end the run.
    bool loaded = faults->refresh(emulator, message) != FaultFile::Outcome::Failed;
    report(message);
    if (!loaded) return 2;
  }
  // The exports go to stdout and the reports to stderr, so a shell can evaluate the former alone.
  std::cout << emulator.shellExports() << std::flush;
  report("serving on 127.0.0.1:" + std::to_string(emulator.port()) + "; state at GET " +
         emulator.apiBaseURL() + "/__emulator/state");

  // Without a fault file, only the signals; with one, a look at the file
  // five times a second.
  const timespec tick{0, 200'000'000};
  while (true) {
    int got = faults ? sigtimedwait(&blocked, nullptr, &tick) : sigwaitinfo(&blocked, nullptr);
    // A tick that passes without a signal gives -1 with EAGAIN, and an interrupted wait gives
    // EINTR; both go on to look at the file. Another error would repeat at once, so it ends the
    // loop.
    if (got == SIGINT || got == SIGTERM || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (got > 0) {
      if (onSignal) onSignal(got, emulator);
      // After a handled signal the loop waits again, leaving the fault file for the next quiet
      // tick.
      continue;
    }
    std::string message;
    if (faults && faults->refresh(emulator, message) != FaultFile::Outcome::Unchanged) {
      report(message);
    }
  }
  emulator.stop();
  report("stopped");
  return 0;
}

}  // namespace OrvantaTesting
