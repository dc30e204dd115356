// orvanta-emulator: the local service emulator as a program of its own, for
// demos and manual runs. Prints shell export lines that route the service's
// hosts to it, then serves until SIGINT or SIGTERM.

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "testing/Emulator.h"
#include "testing/FaultFile.h"

namespace {

struct UserArgument {
  std::string name;
  std::string password;
  std::optional<std::string> code;
};

void usage(std::ostream& out) {
  out << "usage: orvanta-emulator [--port N] [--state DIR] [--user NAME:PASSWORD[:CODE]]...\n"
         "                        [--consumer-key KEY] [--consumer-secret SECRET]\n"
         "                        [--domain DOMAIN] [--analytics-host HOST] [--faults FILE]\n"
         "The client credential defaults to ORVANTA_CONSUMER_KEY and ORVANTA_CONSUMER_SECRET.\n"
         "--faults FILE injects the faults of a JSON list, read again whenever FILE changes.\n";
}

std::optional<UserArgument> parseUser(const std::string& text) {
  auto first = text.find(':');
  if (first == std::string::npos || first == 0) return std::nullopt;
  UserArgument user;
  user.name = text.substr(0, first);
  std::string rest = text.substr(first + 1);
  auto second = rest.find(':');
  user.password = rest.substr(0, second);
  if (second != std::string::npos) user.code = rest.substr(second + 1);
  if (user.password.empty() || (user.code && user.code->empty())) return std::nullopt;
  return user;
}

}  // namespace

int main(int argc, char** argv) {
  OrvantaTesting::EmulatorOptions options;
  std::vector<UserArgument> users;
  std::optional<std::string> faultsPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    } else if (arg == "--port" && (v = value())) {
      char* end = nullptr;
      long port = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0' || port < 0 || port > 65535) {
        std::cerr << "orvanta-emulator: invalid port " << *v << "\n";
        return 2;
      }
      options.port = static_cast<int>(port);
    } else if (arg == "--state" && (v = value())) {
      options.stateDir = *v;
    } else if (arg == "--user" && (v = value())) {
      auto user = parseUser(*v);
      if (!user) {
        std::cerr << "orvanta-emulator: --user takes NAME:PASSWORD[:CODE]\n";
        return 2;
      }
      users.push_back(*user);
    } else if (arg == "--consumer-key" && (v = value())) {
      options.consumerKey = *v;
    } else if (arg == "--consumer-secret" && (v = value())) {
      options.consumerSecret = *v;
    } else if (arg == "--domain" && (v = value())) {
      options.domain = *v;
    } else if (arg == "--analytics-host" && (v = value())) {
      options.analyticsHost = *v;
    } else if (arg == "--faults" && (v = value())) {
      faultsPath = *v;
    } else {
      usage(std::cerr);
      return 2;
    }
  }
  if (options.consumerKey.empty()) {
    if (const char* key = std::getenv("ORVANTA_CONSUMER_KEY")) options.consumerKey = key;
  }
  if (options.consumerSecret.empty()) {
    if (const char* secret = std::getenv("ORVANTA_CONSUMER_SECRET"))
      options.consumerSecret = secret;
  }
  if (options.consumerKey.empty() || options.consumerSecret.empty()) {
    std::cerr << "orvanta-emulator: the client credential is needed: set ORVANTA_CONSUMER_KEY and "
                 "ORVANTA_CONSUMER_SECRET, or pass --consumer-key and --consumer-secret\n";
    return 2;
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  OrvantaTesting::Emulator emulator(options);
  if (!emulator.ok()) {
    std::cerr << "orvanta-emulator: " << emulator.startError() << "\n";
    return 1;
  }
  for (const auto& user : users) emulator.addUser(user.name, user.password, user.code);
  std::optional<OrvantaTesting::FaultFile> faults;
  if (faultsPath) {
    faults.emplace(*faultsPath);
    std::string message;
    if (faults->refresh(emulator, message) == OrvantaTesting::FaultFile::Outcome::Failed) {
      std::cerr << "orvanta-emulator: " << message << "\n";
      return 2;
    }
    std::cerr << "orvanta-emulator: " << message << "\n";
  }

  std::cout << emulator.shellExports() << std::flush;
  std::cerr << "orvanta-emulator: serving on 127.0.0.1:" << emulator.port() << "; state at GET "
            << emulator.apiBaseURL() << "/__emulator/state\n";

  // Without a fault file, wait for a stop signal; with one, look at the file
  // five times a second meanwhile.
  const timespec tick{0, 200'000'000};
  while (true) {
    int got =
        faults ? sigtimedwait(&stopSignals, nullptr, &tick) : sigwaitinfo(&stopSignals, nullptr);
    if (got > 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
    std::string message;
    if (faults &&
        faults->refresh(emulator, message) != OrvantaTesting::FaultFile::Outcome::Unchanged) {
      std::cerr << "orvanta-emulator: " << message << "\n";
    }
  }
  emulator.stop();
  std::cerr << "orvanta-emulator: stopped\n";
  return 0;
}
