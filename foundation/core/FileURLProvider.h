#pragma once

#include <filesystem>
#include <functional>

#include "orvanta/platform/base/Result.h"

namespace OrvantaCore {

using FileURLHandler = std::function<void(OrvantaPlatform::Result<std::filesystem::path>)>;

// Supplies a local file to a consumer.
class FileURLProvider {
 public:
  virtual ~FileURLProvider() = default;
  // Calls handler exactly once, on any thread, possibly before returning.
  virtual void getFileURL(FileURLHandler handler) = 0;
  // The consumer no longer needs the file. May come more than once, and
  // before or without a successful getFileURL.
  virtual void cleanupFileURL() = 0;
};

}  // namespace OrvantaCore
