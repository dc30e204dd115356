#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaPlatform {

// Whole-file reads and writes. Failures are errors in the POSIX domain whose
// code is the errno value, whose description names the file and whose
// failure reason says why alone.

// A descriptor, closed when the object ends.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;

  int get() const { return fd_; }
  // Hands the descriptor over; the object no longer closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// What a file of this mode is when it is not a regular file, as the end of a
// sentence ("it is a named pipe, not a regular file"); nothing for one.
std::optional<std::string> notARegularFile(unsigned mode);

// Opens a regular file (or a link to one) for reading, never blocking on what
// the path names: a named pipe, a device, a socket or a folder is refused at
// once (EISDIR for a folder, EINVAL otherwise), judged by what was opened,
// not by a look at the path beforehand.
Result<FileDescriptor> openRegularFile(const std::filesystem::path& path);

// The bytes of a regular file; EFBIG when it holds more than maxBytes.
Result<Data> readFileContents(const std::filesystem::path& path, std::size_t maxBytes);

// Writes all of bytes to the descriptor, going on after EINTR and short
// writes; false (errno set) when the descriptor fails.
bool writeAll(int fd, std::string_view bytes);

// Writes through a temporary file in the same folder, fsync and rename, so a
// reader sees the old file or the new one, never a part.
Result<void> writeFileAtomically(const std::filesystem::path& path, const Data& bytes,
                                 unsigned mode = 0644);

}  // namespace OrvantaPlatform
