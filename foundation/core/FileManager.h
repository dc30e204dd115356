#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/net/URL.h"

namespace OrvantaCore {

// Additions to the platform's file manager. The Bool forms report whether
// the operation succeeded; the Result forms carry the platform's error
// (NSCocoaErrorDomain, with the POSIX error beneath). Locations must be file
// URLs.
class FileManager {
 public:
  FileManager() = delete;

  static bool createSymbolicLinkAtURL(const OrvantaPlatform::URL& link,
                                      const OrvantaPlatform::URL& destination);
  // Removes a file, a link or a whole folder.
  static OrvantaPlatform::Result<void> removeItemAtURLThrows(const OrvantaPlatform::URL& url);
  static bool removeItemAtURL(const OrvantaPlatform::URL& url);
  static OrvantaPlatform::Result<void> removeItemAtPathThrows(const std::filesystem::path& path);
  static bool removeItemAtPath(const std::filesystem::path& path);
  // Puts the file at withItemAt in original's place in one step, replacing
  // what is there: renamed over it, or across file systems first copied into
  // a temporary file in original's folder. On failure original is as it was
  // (and withItemAt stays).
  static OrvantaPlatform::Result<void> replaceItemAtURLThrows(
      const OrvantaPlatform::URL& original, const OrvantaPlatform::URL& withItemAt);
  // Moving and copying never replace an existing item at the destination.
  static bool moveItemAtURL(const OrvantaPlatform::URL& from, const OrvantaPlatform::URL& to);
  static bool moveItemAtPath(const std::filesystem::path& from, const std::filesystem::path& to);
  static bool copyItemAtPath(const std::filesystem::path& from, const std::filesystem::path& to);
  // Of the attributes, "NSFilePosixPermissions" (an integer) is applied.
  static bool createDirectoryAtURL(const OrvantaPlatform::URL& url,
                                   bool withIntermediateDirectories,
                                   const std::optional<OrvantaPlatform::Map>& attributes = {});
  // The item's own size (a link is not followed); nothing when unreadable.
  static std::optional<std::int64_t> fileSize(const std::filesystem::path& path);
  // The sizes of all regular files beneath the folder, at every depth; 0 when
  // it cannot be listed.
  static std::int64_t sizeOfDirectoryAtURL(const OrvantaPlatform::URL& url);
};

}  // namespace OrvantaCore
