#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "orvanta/platform/data/Value.h"

namespace OrvantaPlatform {

// What a resource of an asset holds, with the photo library's numbers.
enum class PHAssetResourceType : int {
  photo = 1,
  video = 2,
  audio = 3,
  alternatePhoto = 4,
  fullSizePhoto = 5,
  fullSizeVideo = 6,
};

// One file of an asset: its type, uniform type identifier (empty when the
// library does not know it), original file name and the file that holds its
// bytes. Further values are read by key: "fileSize" is the byte count as an
// integer when the library knows it.
class PHAssetResource {
 public:
  PHAssetResource(PHAssetResourceType type, std::string uniformTypeIdentifier,
                  std::string originalFilename, std::filesystem::path file, Map values = {});

  PHAssetResourceType type() const { return type_; }
  const std::string& uniformTypeIdentifier() const { return uniformTypeIdentifier_; }
  const std::string& originalFilename() const { return originalFilename_; }
  const std::filesystem::path& file() const { return file_; }
  // Nothing for a key the resource has no value for.
  const Value* value(std::string_view key) const { return values_.find(key); }

 private:
  PHAssetResourceType type_;
  std::string uniformTypeIdentifier_;
  std::string originalFilename_;
  std::filesystem::path file_;
  Map values_;
};

}  // namespace OrvantaPlatform
