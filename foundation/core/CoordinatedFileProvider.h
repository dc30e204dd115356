#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "orvanta/foundation/core/FileURLProvider.h"
#include "orvanta/platform/storage/FileCoordinator.h"

namespace OrvantaCore {

// Hands out a file under coordinated reading. The handler runs inside the
// coordinated read and must use the file before it returns: with
// forUploading it receives a copy that is removed right after.
class CoordinatedFileProvider : public FileURLProvider {
 public:
  CoordinatedFileProvider(std::filesystem::path uncoordinatedFileURL, std::string purposeIdentifier,
                          bool forUploading);

  // Created on first use with the purpose identifier.
  std::shared_ptr<OrvantaPlatform::FileCoordinator> fileCoordinator();
  void setFileCoordinator(std::shared_ptr<OrvantaPlatform::FileCoordinator> coordinator);
  bool forUploading() const { return forUploading_; }
  const std::string& purposeIdentifier() const { return purposeIdentifier_; }
  const std::filesystem::path& uncoordinatedFileURL() const { return uncoordinatedFileURL_; }

  // The coordinator's error reaches the handler after the coordinated read
  // has returned.
  void getFileURL(FileURLHandler handler) override;
  void cleanupFileURL() override {}

 private:
  std::mutex m_;
  std::shared_ptr<OrvantaPlatform::FileCoordinator> fileCoordinator_;
  bool forUploading_;
  std::string purposeIdentifier_;
  std::filesystem::path uncoordinatedFileURL_;
};

}  // namespace OrvantaCore
