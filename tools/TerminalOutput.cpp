#include "orvanta/tools/TerminalOutput.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "orvanta/platform/base/TerminalText.h"

namespace AmbrelHost::TerminalOutput {

namespace {

// The stream's own lock already orders its writes, but a lock of our own
// keeps the escaper's state safe without relying on the C library's.
struct Target {
  int fd;
  std::mutex m;
  OrvantaPlatform::TerminalTextEscaper escaper;
};

Target gOut{STDOUT_FILENO, {}, {}};
Target gErr{STDERR_FILENO, {}, {}};
std::FILE* gRawErr = stderr;

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t writeEscaped(void* cookie, const char* data, std::size_t size) {
  auto* target = static_cast<Target*>(cookie);
  std::lock_guard lock(target->m);
  if (!writeAll(target->fd, target->escaper.feed(std::string_view(data, size)))) return -1;
  return static_cast<ssize_t>(size);
}

std::FILE* escapingStream(Target& target, int mode) {
  cookie_io_functions_t functions{};
  functions.write = &writeEscaped;
  std::FILE* stream = ::fopencookie(&target, "w", functions);
  if (stream) std::setvbuf(stream, nullptr, mode, mode == _IONBF ? 0 : BUFSIZ);
  return stream;
}

}  // namespace

void install() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (int fd = ::dup(STDERR_FILENO); fd >= 0) {
    if (std::FILE* raw = ::fdopen(fd, "w")) {
      std::setvbuf(raw, nullptr, _IONBF, 0);
      gRawErr = raw;
    }
  }
  // glibc lets a program point stdout and stderr at streams of its own; the
  // plug-in, loaded later, prints through the same variables.
  if (std::FILE* out = escapingStream(gOut, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF))
    stdout = out;
  if (std::FILE* err = escapingStream(gErr, _IONBF)) stderr = err;
}

std::FILE* rawStandardError() {
  return gRawErr;
}

void finish() {
  for (auto [stream, target] : {std::pair{stdout, &gOut}, std::pair{stderr, &gErr}}) {
    std::fflush(stream);
    std::lock_guard lock(target->m);
    writeAll(target->fd, target->escaper.finish());
  }
}

}  // namespace AmbrelHost::TerminalOutput
