#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "orvanta/platform/base/Error.h"

namespace OrvantaPlatform {

enum class FileOperation { read, write, copy, move, remove };

// The platform's error for a failed file-system call on path: the file
// domain's code ("NSCocoaErrorDomain", e.g. 260 for reading a missing file, 4
// for moving or removing one) with the POSIX error underneath. The
// description says why in reason's words, else in the code's.
ErrorPtr fileSystemError(const std::error_code& ec, const std::filesystem::path& path,
                         FileOperation operation, std::optional<std::string> reason = {});

// Coordinated access to files within this process: a process-wide
// reader/writer lock per path, so coordinated readers of a path run side by
// side and a coordinated writer runs alone. Paths are compared once made
// absolute and normal (links are not resolved). Coordination does not nest:
// an accessor must not coordinate the same path again.
class FileCoordinator {
 public:
  enum class ReadingOptions { none, forUploading };
  using Accessor = std::function<void(const std::filesystem::path&)>;

  explicit FileCoordinator(std::string purposeIdentifier = {});

  const std::string& purposeIdentifier() const { return purposeIdentifier_; }

  // Runs accessor with the location to read, synchronously. With
  // forUploading, accessor receives a private copy of the file, made under the
  // read lock and removed once accessor returns (only regular files). Returns
  // the error that kept accessor from running, or null.
  ErrorPtr coordinateReading(const std::filesystem::path& path, ReadingOptions options,
                             const Accessor& accessor);
  // Runs accessor with the location while no other coordinated access of the
  // path runs.
  ErrorPtr coordinateWriting(const std::filesystem::path& path, const Accessor& accessor);

 private:
  std::string purposeIdentifier_;
};

}  // namespace OrvantaPlatform
