// orvanta-bench-emulator: the local service emulator for the benchmark
// scripts. It serves like orvanta-emulator and, on SIGUSR1, writes every
// request recorded since the last dump to the file given with --requests
// (one "METHOD<TAB>HOST<TAB>PATH<TAB>STATUS" line each, replaced atomically)
// and forgets them, so that a run of any length can be counted by host.
// With --uploads DIR it also writes the bytes of every upload stored since
// the last dump to DIR/<n>/<file name>, so that another client can send
// exactly what the plug-in sent.
//
//   orvanta-bench-emulator --user NAME:PASSWORD --requests FILE [--uploads DIR] > env.sh &
//
// The client credential comes from ORVANTA_CONSUMER_KEY and ORVANTA_CONSUMER_SECRET.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "testing/Emulator.h"

namespace {

bool dumpRequests(OrvantaTesting::Emulator& emulator, const std::string& path) {
  const auto requests = emulator.requests();
  emulator.clearRequests();
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& r : requests)
      out << r.method << '\t' << r.host << '\t' << r.path << '\t' << r.status << '\n';
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The file name's last component, or "upload" when that is no usable name.
std::string safeName(const std::string& fileName) {
  std::string name = std::filesystem::path(fileName).filename().string();
  if (name.empty() || name == "." || name == "..") return "upload";
  return name;
}

bool writeUploads(OrvantaTesting::Emulator& emulator, const std::filesystem::path& dir,
                  std::size_t& written) {
  const auto uploads = emulator.uploads();
  for (; written < uploads.size(); ++written) {
    const auto folder = dir / std::to_string(written + 1);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::ofstream out(folder / safeName(uploads[written].fileName), std::ios::binary);
    out.write(uploads[written].bytes.data(),
              static_cast<std::streamsize>(uploads[written].bytes.size()));
    if (!out.flush()) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  OrvantaTesting::EmulatorOptions options;
  std::vector<std::pair<std::string, std::string>> users;
  std::string requestsPath;
  std::string uploadsDir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--user" && value.find(':') != std::string::npos && value.front() != ':') {
      users.emplace_back(value.substr(0, value.find(':')), value.substr(value.find(':') + 1));
    } else if (arg == "--requests") {
      requestsPath = value;
    } else if (arg == "--uploads") {
      uploadsDir = value;
    } else {
      std::cerr << "usage: orvanta-bench-emulator --requests FILE [--uploads DIR] [--user "
                   "NAME:PASSWORD]...\n";
      return 2;
    }
  }
  if (requestsPath.empty() || argc % 2 == 0) {
    std::cerr << "usage: orvanta-bench-emulator --requests FILE [--uploads DIR] [--user "
                 "NAME:PASSWORD]...\n";
    return 2;
  }
  if (const char* key = std::getenv("ORVANTA_CONSUMER_KEY")) options.consumerKey = key;
  if (const char* secret = std::getenv("ORVANTA_CONSUMER_SECRET")) options.consumerSecret = secret;
  if (options.consumerKey.empty() || options.consumerSecret.empty()) {
    std::cerr << "orvanta-bench-emulator: set ORVANTA_CONSUMER_KEY and ORVANTA_CONSUMER_SECRET\n";
    return 2;
  }

  // Blocked before any thread starts, so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  OrvantaTesting::Emulator emulator(options);
  if (!emulator.ok()) {
    std::cerr << "orvanta-bench-emulator: " << emulator.startError() << "\n";
    return 1;
  }
  for (const auto& [name, password] : users) emulator.addUser(name, password);

  std::cout << emulator.shellExports() << std::flush;

  std::size_t uploadsWritten = 0;
  for (;;) {
    int received = 0;
    sigwait(&signals, &received);
    if (received != SIGUSR1) break;
    // The uploads first: the requests file appearing tells that both are done.
    if (!uploadsDir.empty() && !writeUploads(emulator, uploadsDir, uploadsWritten))
      std::cerr << "orvanta-bench-emulator: cannot write the uploads to " << uploadsDir << "\n";
    if (!dumpRequests(emulator, requestsPath))
      std::cerr << "orvanta-bench-emulator: cannot write " << requestsPath << "\n";
  }
  emulator.stop();
  return 0;
}
