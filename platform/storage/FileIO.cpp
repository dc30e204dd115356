/*
 * Reads and writes whole files through POSIX descriptors and reports failures as errors built from
 * errno. Reading opens the file without blocking, checks the opened descriptor's type, then
 * collects bytes up to a limit. Writing fills a temporary file beside the target, flushes it and
 * renames it into place. Since later calls can change errno, it is saved before any clean-up.
 */
#include "orvanta/platform/storage/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace OrvantaPlatform {

namespace {

ErrorPtr posixError(const std::string& what, int err, std::string why) {
  return makeError(Error::kPOSIXErrorDomain, err, what + ": " + why, why);
}

ErrorPtr posixError(const std::string& what, int err) {
  return posixError(what, err, std::strerror(err));
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before the new one is taken; without the self-check, a
    // self-move would close the descriptor being kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::optional<std::string> notARegularFile(unsigned mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return "it is a folder, not a regular file";
  if (S_ISFIFO(mode)) return "it is a named pipe, not a regular file";
  if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
  return "it is not a regular file";
}

Result<FileDescriptor> openRegularFile(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    return posixError("Cannot open " + path.string(), err);
  }
  // From here on, each early return closes the descriptor.
  FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    return posixError("Cannot read " + path.string(), err);
  }
  if (auto what = notARegularFile(info.st_mode))
    return posixError("Cannot read " + path.string(), S_ISDIR(info.st_mode) ? EISDIR : EINVAL,
                      *what);
  // Reads of a regular file block as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears just the one flag and leaves the file's other status flags as they were.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    return posixError("Cannot read " + path.string(), err);
  }
  return file;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since repeating a write that takes nothing might never end.
    if (n <= 0) return false;
    // If 4 of 10 bytes were taken, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<Data> readFileContents(const std::filesystem::path& path, std::size_t maxBytes) {
  auto file = openRegularFile(path);
  if (!file) return file.error();
  const int fd = file->get();
  Data bytes;
  // A file too large is refused before a byte is read; one that fits is read
  // into memory of its size.
  struct stat info {};
  // The size is just an early check and a hint for reserve: a file may grow while it is read, or
  // report 0 and still have content, so the loop below checks the limit again.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes)
      return posixError("Cannot read " + path.string(), EFBIG);
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      return posixError("Cannot read " + path.string(), err);
    }
    if (n == 0) break;
    // Exactly maxBytes is accepted: with a limit of 100 and 80 bytes held, 20 more pass and 21
    // give EFBIG.
    if (bytes.size() + static_cast<std::size_t>(n) > maxBytes)
      return posixError("Cannot read " + path.string(), EFBIG);
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

Result<void> writeFileAtomically(const std::filesystem::path& path, const Data& bytes,
                                 unsigned mode) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent path, which stands for the current folder.
  if (dir.empty()) dir = ".";
  // The same folder keeps the rename within one file system, where it can replace the target in
  // one step.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp writes the chosen name into this buffer, so it must be writable and end in a null.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return posixError("Cannot create a file in " + dir.string(), errno);
  auto fail = [&](const std::string& what) -> Result<void> {
    int err = errno;
    ::close(fd);
    ::unlink(name.data());
    return posixError(what + " " + path.string(), err);
  };
  // mkostemp creates the file for its owner alone; fchmod sets the requested mode without applying
  // the umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("Cannot set the mode of");
  if (!writeAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    return fail("Cannot write");
  }
  // Flushing before the rename keeps a crash from leaving the target's name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("Cannot flush");
  // Handled apart from fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(name.data());
    return posixError("Cannot write " + path.string(), err);
  }
  // When path is a symbolic link, the rename replaces the link, not the file it points to.
  if (::rename(name.data(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(name.data());
    return posixError("Cannot replace " + path.string(), err);
  }
  // Flushing the folder makes the rename itself last through a crash. The new file is already in
  // place, so a failure here is not reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace OrvantaPlatform
