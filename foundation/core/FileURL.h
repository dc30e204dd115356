#pragma once

#include <filesystem>
#include <string>

#include "orvanta/foundation/core/FileURLProvider.h"
#include "orvanta/platform/base/Result.h"

namespace OrvantaCore {

// A plain file location as its own provider: hands out itself at once on the
// caller's thread; the file is the caller's and stays.
class FileURL final : public FileURLProvider {
 public:
  explicit FileURL(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  void getFileURL(FileURLHandler handler) override;
  void cleanupFileURL() override {}

 private:
  std::filesystem::path path_;
};

// The MD5 digest (RFC 1321) of the file's contents as 32 lowercase hex
// digits, read in 1 MiB blocks. Fails with the platform's error when the file
// cannot be opened or a read fails (a partial digest is never returned).
OrvantaPlatform::Result<std::string> md5(const std::filesystem::path& file);

}  // namespace OrvantaCore
