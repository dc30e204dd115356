#include "orvanta/tools/TerminalOutput.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "orvanta/platform/base/TerminalText.h"
#include "orvanta/platform/storage/FileIO.h"

namespace AmbrelHost::TerminalOutput {

namespace {

using OrvantaPlatform::writeAll;

constexpr std::string_view kClearLine = "\r\033[K";

struct Target {
  int fd;
  OrvantaPlatform::TerminalTextEscaper escaper;
  bool onTerminal = false;  // shares the terminal the status is drawn on
  std::string pending;      // a piece of a line, held while the status shows
};

// One lock for both streams and the status, so that the status is cleared
// and drawn again around each line whichever stream it comes on.
std::mutex gMutex;
Target gOut{STDOUT_FILENO, {}};
Target gErr{STDERR_FILENO, {}};
bool gStatusInPlace = false;         // standard error is a terminal
std::optional<std::string> gStatus;  // drawn now, when in place

// With gMutex held: the complete lines of text above the status.
bool writeAboveStatus(Target& target, std::string_view lines) {
  writeAll(STDERR_FILENO, kClearLine);
  const bool written = writeAll(target.fd, lines);
  writeAll(STDERR_FILENO, *gStatus);
  return written;
}

// With gMutex held: the pieces of lines that waited for the status.
void writePending() {
  for (Target* target : {&gOut, &gErr}) {
    writeAll(target->fd, target->pending);
    target->pending.clear();
  }
}

ssize_t writeEscaped(void* cookie, const char* data, std::size_t size) {
  auto* target = static_cast<Target*>(cookie);
  std::lock_guard lock(gMutex);
  std::string escaped = target->escaper.feed(std::string_view(data, size));
  if (!gStatus || !target->onTerminal)
    return writeAll(target->fd, escaped) ? static_cast<ssize_t>(size) : -1;
  target->pending += escaped;
  const std::size_t end = target->pending.rfind('\n');
  if (end == std::string::npos) return static_cast<ssize_t>(size);
  const std::string lines = target->pending.substr(0, end + 1);
  target->pending.erase(0, end + 1);
  return writeAboveStatus(*target, lines) ? static_cast<ssize_t>(size) : -1;
}

std::FILE* escapingStream(Target& target, int mode) {
  cookie_io_functions_t functions{};
  functions.write = &writeEscaped;
  std::FILE* stream = ::fopencookie(&target, "w", functions);
  if (stream) std::setvbuf(stream, nullptr, mode, mode == _IONBF ? 0 : BUFSIZ);
  return stream;
}

void endStatusLocked() {
  if (!gStatus) return;
  gStatus.reset();
  writeAll(STDERR_FILENO, "\n");
  writePending();
}

}  // namespace

void install() {
  std::fflush(stdout);
  std::fflush(stderr);
  gStatusInPlace = ::isatty(STDERR_FILENO) == 1;
  gErr.onTerminal = gStatusInPlace;
  gOut.onTerminal = gStatusInPlace && ::isatty(STDOUT_FILENO) == 1;
  // glibc lets a program point stdout and stderr at streams of its own; the
  // plug-in, loaded later, prints through the same variables.
  if (std::FILE* out = escapingStream(gOut, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF))
    stdout = out;
  if (std::FILE* err = escapingStream(gErr, _IONBF)) stderr = err;
}

void showStatus(std::string_view text) {
  std::string shown = OrvantaPlatform::escapedForTerminal(text);
  std::lock_guard lock(gMutex);
  if (!gStatusInPlace) {
    writeAll(STDERR_FILENO, shown + "\n");
    return;
  }
  writeAll(STDERR_FILENO, std::string(kClearLine) + shown);
  gStatus = std::move(shown);
}

void endStatus() {
  std::lock_guard lock(gMutex);
  endStatusLocked();
}

void finish() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::lock_guard lock(gMutex);
  endStatusLocked();
  for (Target* target : {&gOut, &gErr}) writeAll(target->fd, target->escaper.finish());
}

}  // namespace AmbrelHost::TerminalOutput
