/*
 * Gives a handler access to a file through a FileCoordinator that is created lazily or supplied
 * from outside. The mutex guards just the coordinator pointer; the other fields are set in the
 * constructor and only read here.
 */
#include "orvanta/foundation/core/CoordinatedFileProvider.h"

#include <utility>

namespace OrvantaCore {

using OrvantaPlatform::FileCoordinator;

CoordinatedFileProvider::CoordinatedFileProvider(std::filesystem::path uncoordinatedFileURL,
                                                 std::string purposeIdentifier, bool forUploading)
    : forUploading_(forUploading),
      purposeIdentifier_(std::move(purposeIdentifier)),
      uncoordinatedFileURL_(std::move(uncoordinatedFileURL)) {}

std::shared_ptr<FileCoordinator> CoordinatedFileProvider::fileCoordinator() {
  std::lock_guard lock(m_);
  if (!fileCoordinator_) fileCoordinator_ = std::make_shared<FileCoordinator>(purposeIdentifier_);
  return fileCoordinator_;
}

void CoordinatedFileProvider::setFileCoordinator(std::shared_ptr<FileCoordinator> coordinator) {
  // Passing null clears the coordinator, so the next fileCoordinator() call builds a new one.
  std::lock_guard lock(m_);
  fileCoordinator_ = std::move(coordinator);
}

void CoordinatedFileProvider::getFileURL(FileURLHandler handler) {
  auto options = forUploading_ ? FileCoordinator::ReadingOptions::forUploading
                               : FileCoordinator::ReadingOptions::none;
  // m_ is already released here, so the handler may call fileCoordinator() without deadlocking on
  // the non-recursive mutex.
  auto error = fileCoordinator()->coordinateReading(
      uncoordinatedFileURL_, options,
      [&handler](const std::filesystem::path& location) { handler(location); });
  if (error) handler(error);
}

}  // namespace OrvantaCore
