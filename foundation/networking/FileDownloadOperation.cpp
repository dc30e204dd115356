#include "orvanta/foundation/networking/FileDownloadOperation.h"

#include <filesystem>
#include <utility>

#include "orvanta/foundation/core/FileManager.h"
#include "orvanta/foundation/core/TQThreadSafeValue.h"

namespace OrvantaNetworking {

namespace {
OrvantaCore::TQThreadSafeValue<std::string>& kind() {
  static OrvantaCore::TQThreadSafeValue<std::string> identifier("FileDownloadOperation");
  return identifier;
}
}  // namespace

std::string FileDownloadOperation::typeIdentifier() {
  return kind().value();
}

void FileDownloadOperation::setTypeIdentifier(std::string identifier) {
  kind().setValue(std::move(identifier));
}

std::shared_ptr<FileDownloadOperation> FileDownloadOperation::make(
    OrvantaPlatform::URL download, OrvantaPlatform::URL onDiskDestination, std::string identifier) {
  return std::shared_ptr<FileDownloadOperation>(new FileDownloadOperation(
      std::move(download), std::move(onDiskDestination), std::move(identifier)));
}

FileDownloadOperation::FileDownloadOperation(OrvantaPlatform::URL download,
                                             OrvantaPlatform::URL onDiskDestination,
                                             std::string identifier)
    : DownloadOperation(AnyHashable(std::move(identifier))),
      download_(std::move(download)),
      destination_(std::move(onDiskDestination)) {}

bool FileDownloadOperation::success() const {
  std::error_code ec;
  // Looks at the disk and not at this run, so a file left by an earlier download counts too. The
  // error_code overload reports false instead of throwing when the path cannot be examined, and a
  // URL that is not a file URL is false at once.
  return destination_.isFileURL() && std::filesystem::exists(destination_.path(), ec);
}

void FileDownloadOperation::prepareForRetry() {
  setError(nullptr);
  // Removes an earlier good file as well, so success() does not mistake it for the result of the
  // new attempt.
  OrvantaCore::FileManager::removeItemAtURL(destination_);
}

void FileDownloadOperation::main() {
  auto weak = weakSelf<FileDownloadOperation>();
  startTransfer(download_,
                [weak](OrvantaPlatform::URLSession& session, OrvantaPlatform::URLRequest request) {
                  return session.downloadTask(
                      std::move(request), [weak](std::optional<OrvantaPlatform::URL> location,
                                                 auto response, OrvantaPlatform::ErrorPtr error) {
                        // Handles the file inside the completion instead of queueing the work,
                        // since the temporary file is not kept afterwards.
                        if (auto self = weak.lock())
                          self->downloaded(location, response, std::move(error));
                      });
                });
}

// Runs while the session's temporary file still exists.
void FileDownloadOperation::downloaded(
    const std::optional<OrvantaPlatform::URL>& location,
    const std::shared_ptr<const OrvantaPlatform::HTTPURLResponse>& response,
    OrvantaPlatform::ErrorPtr error) {
  // An error outweighs a location: a transfer that reports both is treated as failed and its file
  // is not used.
  if (!location || error) {
    fail(std::move(error), "Unable to download file");
    return;
  }
  // Has to come before the replacement; otherwise the body of a 500 error page would overwrite the
  // destination.
  if (auto failure = httpStatusError(response)) {
    fail(std::move(failure), "Unable to download file");
    return;
  }
  auto placed = OrvantaCore::FileManager::replaceItemAtURLThrows(destination_, *location);
  if (!placed.ok()) {
    fail(placed.error(), "Unable to write destination file");
    return;
  }
  finish();
}

}  // namespace OrvantaNetworking
