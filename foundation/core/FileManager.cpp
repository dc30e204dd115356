/*
 * Carries out file operations on local paths with POSIX calls and std::filesystem. The URL methods
 * first turn each URL into a path through filePath, then mostly share the helpers in the unnamed
 * namespace with the path methods, so both forms of an operation behave alike. The Bool forms of
 * removal drop the error that the Result forms return. The helpers use error_code overloads or
 * errno, so file system failures come back as return values rather than exceptions.
 */
#include "orvanta/foundation/core/FileManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace OrvantaCore {

namespace fs = std::filesystem;
using OrvantaPlatform::Error;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Result;
using OrvantaPlatform::URL;

namespace {

// The platform's file error codes.
constexpr long kFileNoSuchFileError = 4;
constexpr long kFileReadUnsupportedSchemeError = 262;
constexpr long kFileWriteUnknownError = 512;
constexpr long kFileWriteNoPermissionError = 513;
constexpr long kFileWriteFileExistsError = 516;

// Maps a POSIX code to one of the codes above and keeps the original beneath it. ENOTEMPTY counts
// as an existing file because renaming a folder onto a filled one can report it. ENOSPC, for
// example, matches no case and becomes 512 with ENOSPC underneath.
ErrorPtr fileError(int posixError, const fs::path& path) {
  long code = kFileWriteUnknownError;
  if (posixError == ENOENT) code = kFileNoSuchFileError;
  if (posixError == EACCES || posixError == EPERM) code = kFileWriteNoPermissionError;
  if (posixError == EEXIST || posixError == ENOTEMPTY) code = kFileWriteFileExistsError;
  auto posix =
      OrvantaPlatform::makeError(Error::kPOSIXErrorDomain, posixError, std::strerror(posixError));
  return OrvantaPlatform::makeError(Error::kCocoaErrorDomain, code,
                                    "The operation on \"" + path.filename().string() +
                                        "\" couldn't be completed. " + std::strerror(posixError),
                                    {}, {{"NSFilePath", path.string()}}, posix);
}

std::optional<fs::path> filePath(const URL& url) {
  if (!url.isFileURL()) return std::nullopt;
  return fs::path(url.path());
}

// Examines the item itself, so a link whose target is gone still exists. A path that can't be
// examined counts as absent.
bool itemExists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

Result<void> removeItem(const fs::path& path) {
  // remove_all treats a missing path as success with nothing removed, so absence must be turned
  // into ENOENT beforehand.
  if (!itemExists(path)) return fileError(ENOENT, path);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fileError(ec.value(), path);
  return {};
}

bool copyItem(const fs::path& from, const fs::path& to) {
  if (!itemExists(from) || itemExists(to)) return false;
  std::error_code ec;
  // Links are recreated as links instead of copying what they point to. A failure midway leaves
  // whatever was already copied at the destination.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  return !ec;
}

bool moveItem(const fs::path& from, const fs::path& to) {
  if (!itemExists(from)) return false;
  // RENAME_NOREPLACE makes the existence check and the rename one step in the kernel. An existing
  // destination gives EEXIST, which matches neither branch below and ends in false.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EXDEV) {
    // Across file systems: copy, then remove the original.
    if (!copyItem(from, to)) return false;
    // False here can mean that the copy is complete but the original could not be fully removed.
    return removeItem(from).ok();
  }
  // EINVAL is what a file system without support for the flag reports, so the check is made
  // separately before a plain rename.
  if (errno == EINVAL && !itemExists(to)) return ::rename(from.c_str(), to.c_str()) == 0;
  return false;
}

// Copies from into a temporary file beside to, flushes it and renames it
// over to.
Result<void> copyIntoPlace(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fileError(errno, from);
  // The temporary file must share to's folder so that the final rename stays within one file
  // system. For /a/b.txt the template is /a/.b.txt.XXXXXX, and mkostemp writes the chosen name
  // into this same string, which the rename and unlink below rely on.
  std::string temporary = (to.parent_path() / ("." + to.filename().string() + ".XXXXXX")).string();
  const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(in);
    return fileError(error, to);
  }
  int error = 0;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) error = errno;
      break;
    }
    // A write may accept fewer bytes than asked. With n = 65536 and a first write of 40000, the
    // next starts at offset 40000 with 25536 left. EINTR changes neither done nor error, so the
    // same range is tried again.
    for (ssize_t done = 0; done < n && !error;) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) error = errno;
      if (w > 0) done += w;
    }
    if (error) break;
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (!error && ::fsync(out) != 0) error = errno;
  ::close(in);
  // Closing can report a late write error, which must also prevent the rename; an earlier error
  // takes precedence.
  if (::close(out) != 0 && !error) error = errno;
  if (!error && ::rename(temporary.c_str(), to.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temporary.c_str());
    return fileError(error, to);
  }
  return {};
}

}  // namespace

bool FileManager::createSymbolicLinkAtURL(const URL& link, const URL& destination) {
  auto linkPath = filePath(link);
  auto destinationPath = filePath(destination);
  if (!linkPath || !destinationPath) return false;
  std::error_code ec;
  fs::create_symlink(*destinationPath, *linkPath, ec);
  return !ec;
}

Result<void> FileManager::removeItemAtURLThrows(const URL& url) {
  auto path = filePath(url);
  if (!path)
    return OrvantaPlatform::makeError(Error::kCocoaErrorDomain, kFileReadUnsupportedSchemeError,
                                      "The file couldn't be removed: not a file URL.");
  return removeItem(*path);
}

bool FileManager::removeItemAtURL(const URL& url) {
  return removeItemAtURLThrows(url).ok();
}

Result<void> FileManager::removeItemAtPathThrows(const fs::path& path) {
  return removeItem(path);
}

bool FileManager::removeItemAtPath(const fs::path& path) {
  return removeItem(path).ok();
}

Result<void> FileManager::replaceItemAtURLThrows(const URL& original, const URL& withItemAt) {
  auto to = filePath(original);
  auto from = filePath(withItemAt);
  if (!to || !from)
    return OrvantaPlatform::makeError(Error::kCocoaErrorDomain, kFileReadUnsupportedSchemeError,
                                      "The file couldn't be replaced: not a file URL.");
  if (::rename(from->c_str(), to->c_str()) == 0) return {};
  // Only a move across file systems is worth copying for; other errors would not be cured by it.
  if (errno != EXDEV) return fileError(errno, *to);
  return copyIntoPlace(*from, *to);
}

bool FileManager::moveItemAtURL(const URL& from, const URL& to) {
  auto fromPath = filePath(from);
  auto toPath = filePath(to);
  return fromPath && toPath && moveItem(*fromPath, *toPath);
}

bool FileManager::moveItemAtPath(const fs::path& from, const fs::path& to) {
  return moveItem(from, to);
}

bool FileManager::copyItemAtPath(const fs::path& from, const fs::path& to) {
  return copyItem(from, to);
}

bool FileManager::createDirectoryAtURL(const URL& url, bool withIntermediateDirectories,
                                       const std::optional<OrvantaPlatform::Map>& attributes) {
  auto path = filePath(url);
  if (!path) return false;
  std::error_code ec;
  if (withIntermediateDirectories) {
    fs::create_directories(*path, ec);
    if (ec || !fs::is_directory(*path, ec)) return false;
  } else if (!fs::create_directory(*path, ec) || ec) {
    return false;
  }
  // Set after creation because the process's umask would otherwise trim the mode. Only the last
  // folder gets it, not new parents, and the mask keeps just the permission, set-ID and sticky
  // bits.
  if (attributes)
    if (const auto* mode = attributes->find("NSFilePosixPermissions"))
      if (auto bits = mode->asInteger())
        if (::chmod(path->c_str(), static_cast<mode_t>(*bits & 07777)) != 0) return false;
  return true;
}

std::optional<std::int64_t> FileManager::fileSize(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t FileManager::sizeOfDirectoryAtURL(const URL& url) {
  auto path = filePath(url);
  if (!path) return 0;
  std::error_code ec;
  // The iterator doesn't descend into linked folders by default, which also keeps link cycles from
  // looping.
  fs::recursive_directory_iterator it(*path, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  std::int64_t total = 0;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    // A failed step ends the walk, and the total gathered so far is returned.
    if (ec) break;
    std::error_code entryError;
    // Links and special files are skipped: files of 100 and 50 bytes plus a link to either give
    // 150.
    if (it->symlink_status(entryError).type() != fs::file_type::regular || entryError) continue;
    auto size = it->file_size(entryError);
    if (!entryError) total += static_cast<std::int64_t>(size);
  }
  return total;
}

}  // namespace OrvantaCore
