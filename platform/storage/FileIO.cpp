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

ErrorPtr posixError(const std::string& what, int err) {
  return makeError(Error::kPOSIXErrorDomain, err, what + ": " + std::strerror(err));
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<Data> readFileContents(const std::filesystem::path& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return posixError("Cannot open " + path.string(), errno);
  Data bytes;
  // A regular file too large is refused before a byte is read; one that
  // fits is read into memory of its size.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
      ::close(fd);
      return posixError("Cannot read " + path.string(), EFBIG);
    }
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return posixError("Cannot read " + path.string(), err);
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      return posixError("Cannot read " + path.string(), EFBIG);
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return bytes;
}

Result<void> writeFileAtomically(const std::filesystem::path& path, const Data& bytes,
                                 unsigned mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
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
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("Cannot set the mode of");
  if (!writeAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    return fail("Cannot write");
  }
  if (::fsync(fd) != 0) return fail("Cannot flush");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(name.data());
    return posixError("Cannot write " + path.string(), err);
  }
  if (::rename(name.data(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(name.data());
    return posixError("Cannot replace " + path.string(), err);
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace OrvantaPlatform
