// orvanta-bench-emulator: the local service emulator for the benchmark
// scripts. It serves like orvanta-emulator and, on SIGUSR1, writes every
// request recorded since the last dump to the file given with --requests
// (one "METHOD<TAB>HOST<TAB>PATH<TAB>STATUS<TAB>ANSWERED<TAB>RECEIVED" line
// each, the times in microseconds since 1970: when the answer was made and
// when handling began; replaced atomically)
// and forgets them, so that a run of any length can be counted by host.
// With --uploads DIR it also writes the bytes of every upload stored since
// the last dump to DIR/<n>/<file name>, so that another client can send
// exactly what the plug-in sent.
//
//   orvanta-bench-emulator --user NAME:PASSWORD --requests FILE [--uploads DIR] > env.sh &
//
// It takes the options of orvanta-emulator too (--state, --latency, ...).
// The client credential comes from ORVANTA_CONSUMER_KEY and ORVANTA_CONSUMER_SECRET.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "orvanta/testing/EmulatorCommandLine.h"

namespace {

long long micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

bool dumpRequests(OrvantaTesting::Emulator& emulator, const std::string& path) {
  const auto requests = emulator.requests();
  emulator.clearRequests();
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& r : requests)
      out << r.method << '\t' << r.host << '\t' << r.path << '\t' << r.status << '\t'
          << micros(r.answeredAt) << '\t' << micros(r.receivedAt) << '\n';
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
  OrvantaTesting::EmulatorCommandLine commandLine;
  std::string requestsPath;
  std::string uploadsDir;
  auto more = [&](int count, char** args, int& i) {
    const std::string arg = args[i];
    if ((arg != "--requests" && arg != "--uploads") || i + 1 >= count) return false;
    (arg == "--requests" ? requestsPath : uploadsDir) = args[++i];
    return true;
  };
  const std::string program = "orvanta-bench-emulator";
  if (auto exitCode =
          commandLine.parse(argc, argv, program, "--requests FILE [--uploads DIR] ", more)) {
    return *exitCode;
  }
  if (requestsPath.empty()) {
    std::cerr << program << ": --requests FILE is needed\n";
    return 2;
  }
  std::size_t uploadsWritten = 0;
  return commandLine.run(program, {SIGUSR1}, [&](int, OrvantaTesting::Emulator& emulator) {
    // The uploads first: the requests file appearing tells that both are done.
    if (!uploadsDir.empty() && !writeUploads(emulator, uploadsDir, uploadsWritten))
      std::cerr << program << ": cannot write the uploads to " << uploadsDir << "\n";
    if (!dumpRequests(emulator, requestsPath))
      std::cerr << program << ": cannot write " << requestsPath << "\n";
  });
}
