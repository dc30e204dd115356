#include "orvanta/foundation/core/TemporaryFileProvider.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "orvanta/foundation/core/Logger.h"
#include "orvanta/platform/data/UUID.h"
#include "orvanta/platform/storage/FileCoordinator.h"

namespace OrvantaCore {

namespace fs = std::filesystem;
using OrvantaPlatform::FileOperation;
using OrvantaPlatform::fileSystemError;

namespace {

// Also how the destructor recognises a directory made here, so both places must use the same
// prefix.
constexpr const char* kDirectoryPrefix = "orvanta-replacement-";

// A new private directory (mode 0700) for one replacement item.
OrvantaPlatform::Result<fs::path> makeItemReplacementDirectory(const fs::path& source) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return fileSystemError(ec, source, FileOperation::copy);
  std::string templ = (base / (std::string(kDirectoryPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, which is why the template is a mutable string;
  // afterwards it holds the real path.
  if (!::mkdtemp(templ.data()))
    return fileSystemError(std::error_code(errno, std::generic_category()), source,
                           FileOperation::copy);
  return fs::path(templ);
}

}  // namespace

std::shared_ptr<TemporaryFileProvider> TemporaryFileProvider::make(
    std::shared_ptr<FileURLProvider> sourceFileURLProvider, bool moveSourceInsteadOfCopy) {
  return std::shared_ptr<TemporaryFileProvider>(
      new TemporaryFileProvider(std::move(sourceFileURLProvider), moveSourceInsteadOfCopy));
}

TemporaryFileProvider::TemporaryFileProvider(std::shared_ptr<FileURLProvider> sourceFileURLProvider,
                                             bool moveSourceInsteadOfCopy)
    : fileURLProvider_(std::move(sourceFileURLProvider)), moveSource_(moveSourceInsteadOfCopy) {}

TemporaryFileProvider::~TemporaryFileProvider() {
  auto copy = temporaryFileURL();
  if (!copy) return;
  std::error_code ec;
  // fs::remove returns false without an error when the file is already gone; that case is turned
  // into an error so that it is logged too.
  if (!fs::remove(*copy, ec) && !ec)
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) {
    log().error(DefaultLogs::global, "Failed to remove upload file from disk: %@",
                fileSystemError(ec, *copy, FileOperation::remove));
  }
  // The private directory it lived in; only removed when empty.
  if (copy->parent_path().filename().string().starts_with(kDirectoryPrefix)) {
    std::error_code ignored;
    fs::remove(copy->parent_path(), ignored);
  }
}

std::optional<fs::path> TemporaryFileProvider::temporaryFileURL() const {
  // Returns a copy, so the caller can use the path after the lock is released.
  std::lock_guard lock(m_);
  return temporaryFileURL_;
}

void TemporaryFileProvider::getFileURL(FileURLHandler handler) {
  if (auto existing = temporaryFileURL()) {
    handler(*existing);
    return;
  }
  // Keeps the provider alive until the input provider has answered.
  fileURLProvider_->getFileURL([this, self = shared_from_this(), handler = std::move(handler)](
                                   OrvantaPlatform::Result<fs::path> input) {
    if (!input) {
      handler(input.error());
      return;
    }
    auto made = makeTemporaryFile(*input, moveSource_);
    if (!made) {
      log().error(DefaultLogs::global, "Failed to create temporary file. Error: %@",
                  made.error()->localizedDescription());
      handler(made.error());
      return;
    }
    fileURLProvider_->cleanupFileURL();
    handler(*made);
  });
}

OrvantaPlatform::Result<fs::path> TemporaryFileProvider::makeTemporaryFile(const fs::path& source,
                                                                           bool move) {
  auto directory = makeItemReplacementDirectory(source);
  if (!directory) return directory.error();
  fs::path destination = *directory / OrvantaPlatform::makeUUIDString();
  std::error_code ec;
  if (move) {
    fs::rename(source, destination, ec);
    // A rename cannot cross file systems, which is common when the temporary folder is a separate
    // mount. The move then becomes a copy followed by removal of the source.
    if (ec == std::errc::cross_device_link) {
      ec.clear();
      if (fs::copy_file(source, destination, ec)) fs::remove(source, ec);
    }
  } else {
    fs::copy_file(source, destination, ec);
  }
  // Also reached when the source could not be removed after a cross-device copy: the new copy is
  // dropped and the source remains. The file goes first because the directory can only be removed
  // when empty.
  if (ec) {
    std::error_code ignored;
    fs::remove(destination, ignored);
    fs::remove(*directory, ignored);
    return fileSystemError(ec, source, move ? FileOperation::move : FileOperation::copy);
  }
  {
    // The path is recorded only after full success, so a failed request leaves it unset and the
    // next one tries again.
    std::lock_guard lock(m_);
    temporaryFileURL_ = destination;
  }
  return destination;
}

}  // namespace OrvantaCore
