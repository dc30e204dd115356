#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "orvanta/foundation/core/FileURLProvider.h"
#include "orvanta/platform/base/Result.h"

namespace OrvantaCore {

// Hands out a private copy (or, when asked, the moved original) of another
// provider's file, made on the first request and reused after, and deletes it
// when released. Requests of one provider must not overlap. Made only by
// make(), in a shared_ptr: a request keeps it alive until its handler has run.
class TemporaryFileProvider : public FileURLProvider,
                              public std::enable_shared_from_this<TemporaryFileProvider> {
 public:
  static std::shared_ptr<TemporaryFileProvider> make(
      std::shared_ptr<FileURLProvider> sourceFileURLProvider, bool moveSourceInsteadOfCopy);
  ~TemporaryFileProvider() override;

  const std::shared_ptr<FileURLProvider>& fileURLProvider() const { return fileURLProvider_; }
  bool moveSource() const { return moveSource_; }
  std::optional<std::filesystem::path> temporaryFileURL() const;

  // The input provider's failure reaches the handler unchanged; a failure to
  // make the copy is logged and passed on. After a copy, the input provider
  // is told it may clean up.
  void getFileURL(FileURLHandler handler) override;
  // The copy stays until the provider is released.
  void cleanupFileURL() override {}

 private:
  TemporaryFileProvider(std::shared_ptr<FileURLProvider> sourceFileURLProvider,
                        bool moveSourceInsteadOfCopy);

  OrvantaPlatform::Result<std::filesystem::path> makeTemporaryFile(
      const std::filesystem::path& source, bool move);

  std::shared_ptr<FileURLProvider> fileURLProvider_;
  bool moveSource_;
  mutable std::mutex m_;
  std::optional<std::filesystem::path> temporaryFileURL_;
};

}  // namespace OrvantaCore
