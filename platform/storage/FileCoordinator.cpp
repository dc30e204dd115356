/*
 * Runs a caller's accessor under an in-process reader/writer lock chosen by path, and builds the
 * errors that report failed file-system calls. Both coordinate methods turn the path into a key,
 * fetch that key's lock from one shared registry and keep it alive through a local shared_ptr. The
 * registry itself holds weak pointers, so a lock lasts as long as someone uses it. Reading for
 * upload holds the lock just while it copies the file, then runs the accessor on the copy.
 */
#include "orvanta/platform/storage/FileCoordinator.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace OrvantaPlatform {

namespace {

// Values from other error categories are not errno numbers, so they become 0 and end in the
// unknown-error codes. Everything but read takes the second table: ENOENT gives 260 for a read and
// 4 for a copy.
long cocoaFileErrorCode(const std::error_code& ec, FileOperation operation) {
  const int e = ec.category() == std::generic_category() || ec.category() == std::system_category()
                    ? ec.value()
                    : 0;
  if (operation == FileOperation::read) {
    if (e == ENOENT || e == ENOTDIR) return 260;  // NSFileReadNoSuchFileError
    if (e == EACCES || e == EPERM) return 257;    // NSFileReadNoPermissionError
    return 256;                                   // NSFileReadUnknownError
  }
  if (e == ENOENT || e == ENOTDIR) return 4;  // NSFileNoSuchFileError
  if (e == EEXIST) return 516;                // NSFileWriteFileExistsError
  if (e == EACCES || e == EPERM) return 513;  // NSFileWriteNoPermissionError
  if (e == ENOSPC) return 640;                // NSFileWriteOutOfSpaceError
  if (e == EROFS) return 642;                 // NSFileWriteVolumeReadOnlyError
  return 512;                                 // NSFileWriteUnknownError
}

const char* verb(FileOperation operation) {
  switch (operation) {
    case FileOperation::read:
      return "opened";
    case FileOperation::write:
      return "saved";
    case FileOperation::copy:
      return "copied";
    case FileOperation::move:
      return "moved";
    case FileOperation::remove:
      return "removed";
  }
  return "used";
}

// One reader/writer lock per path, alive while someone coordinates it.
class PathLocks {
 public:
  static PathLocks& shared() {
    // Never destroyed, so a coordination that still runs during process exit finds a live
    // registry.
    static auto* locks = new PathLocks();
    return *locks;
  }

  std::shared_ptr<std::shared_mutex> acquire(const std::string& key) {
    std::lock_guard lock(m_);
    // A new key yields an empty weak pointer, which fails to lock just as an expired one does;
    // both cases get a fresh mutex. Holding strong through the sweep below keeps this entry from
    // being dropped.
    auto& weak = locks_[key];
    auto strong = weak.lock();
    if (!strong) {
      strong = std::make_shared<std::shared_mutex>();
      weak = strong;
    }
    // Drop entries nobody holds any more.
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    return strong;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::weak_ptr<std::shared_mutex>> locks_;
};

std::string lockKey(const std::filesystem::path& path) {
  std::error_code ec;
  // With /data as the current folder, "x/../a.txt" and "/data/a.txt" both become "/data/a.txt" and
  // share a lock.
  auto absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

}  // namespace

ErrorPtr fileSystemError(const std::error_code& ec, const std::filesystem::path& path,
                         FileOperation operation, std::optional<std::string> reason) {
  std::string name = path.filename().string();
  // A path that ends in a slash has no file name, so the whole path is shown.
  if (name.empty()) name = path.string();
  const std::string why = reason.value_or(ec.message());
  std::string description =
      "The file \u201c" + name + "\u201d couldn\u2019t be " + verb(operation) + ": " + why + ".";
  auto posix = makeError(Error::kPOSIXErrorDomain, ec.value(), why);
  return makeError(Error::kCocoaErrorDomain, cocoaFileErrorCode(ec, operation),
                   std::move(description), std::nullopt, {{"NSFilePath", path.string()}},
                   std::move(posix));
}

FileCoordinator::FileCoordinator(std::string purposeIdentifier)
    : purposeIdentifier_(std::move(purposeIdentifier)) {}

ErrorPtr FileCoordinator::coordinateReading(const std::filesystem::path& path,
                                            ReadingOptions options, const Accessor& accessor) {
  // Declared before the lock so that it is destroyed after it; the mutex must outlive its
  // unlocking.
  auto rw = PathLocks::shared().acquire(lockKey(path));
  if (options == ReadingOptions::none) {
    std::shared_lock lock(*rw);
    accessor(path);
    return nullptr;
  }

  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir;
  {
    std::shared_lock lock(*rw);
    auto status = fs::status(path, ec);
    if (ec) return fileSystemError(ec, path, FileOperation::read);
    if (!fs::is_regular_file(status))
      return fileSystemError(std::make_error_code(std::errc::not_supported), path,
                             FileOperation::read);
    auto base = fs::temp_directory_path(ec);
    if (ec) return fileSystemError(ec, path, FileOperation::copy);
    std::string templ = (base / "orvanta-upload-XXXXXX").string();
    // mkdtemp fills in the X's within templ itself. The new folder is unique, so the copy can keep
    // the original's file name.
    if (!::mkdtemp(templ.data()))
      return fileSystemError(std::error_code(errno, std::generic_category()), path,
                             FileOperation::copy);
    dir = templ;
    fs::copy_file(path, dir / path.filename(), ec);
    if (ec) {
      // A separate code for the clean-up keeps ec intact for the error returned.
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      return fileSystemError(ec, path, FileOperation::copy);
    }
  }
  accessor(dir / path.filename());
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return nullptr;
}

ErrorPtr FileCoordinator::coordinateWriting(const std::filesystem::path& path,
                                            const Accessor& accessor) {
  auto rw = PathLocks::shared().acquire(lockKey(path));
  std::unique_lock lock(*rw);
  accessor(path);
  return nullptr;
}

}  // namespace OrvantaPlatform
