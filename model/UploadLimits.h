#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvanta/model/FileType.h"
#include "orvanta/model/Node.h"

namespace OrvantaModel {

// One signature of a file type: the bytes a file of that type starts with
// (at the type's offset).
class MagicBytes {
 public:
  virtual ~MagicBytes() = default;
  virtual std::vector<std::uint8_t> bytes() const = 0;
};

using MagicBytesPtr = std::shared_ptr<const MagicBytes>;

// A file type the service knows: its extension, MIME type and signatures.
class FileTypeInfo {
 public:
  virtual ~FileTypeInfo() = default;
  virtual std::string fileExtension() const = 0;
  virtual std::vector<MagicBytesPtr> magicBytes() const = 0;
  // Where in the file the signature bytes start.
  virtual std::uint64_t magicBytesOffset() const = 0;
  virtual std::string mimeType() const = 0;
};

using FileTypeInfoPtr = std::shared_ptr<const FileTypeInfo>;

// What the service accepts of one category. The numeric limits are the
// service's numbers as delivered; nothing compares a file against them.
class UploadLimit {
 public:
  virtual ~UploadLimit() = default;
  virtual std::vector<FileTypeInfoPtr> acceptedFileTypes() const = 0;
  virtual std::set<std::string> acceptedFileExtensions() const = 0;
  virtual std::set<std::string> acceptedMimeTypes() const = 0;
  virtual std::vector<FileTypeInfoPtr> additionalKnownFileTypes() const = 0;
  virtual std::set<std::string> additionalKnownFileExtensions() const = 0;
  virtual std::set<std::string> additionalKnownMimeTypes() const = 0;
  virtual std::optional<std::uint64_t> maxDuration() const = 0;
  virtual std::optional<std::uint64_t> maxPixels() const = 0;
  virtual std::optional<std::uint64_t> maxSize() const = 0;
  virtual std::optional<std::uint64_t> minHeight() const = 0;
  virtual std::optional<std::uint64_t> minWidth() const = 0;
  virtual FileType type() const = 0;
};

using UploadLimitPtr = std::shared_ptr<const UploadLimit>;

// A user's upload limits: every limit, and the one of each category.
class UploadLimits : public virtual UniqueResource {
 public:
  virtual std::vector<UploadLimitPtr> allUploadLimits() const = 0;
  virtual std::set<std::string> allAcceptedFileExtensions() const = 0;
  virtual UploadLimitPtr imageUploadLimit() const = 0;
  virtual UploadLimitPtr rawUploadLimit() const = 0;
  virtual UploadLimitPtr sidecarUploadLimit() const = 0;
  virtual UploadLimitPtr videoUploadLimit() const = 0;
};

using UploadLimitsPtr = std::shared_ptr<const UploadLimits>;

// The limit of one category, or null.
UploadLimitPtr uploadLimit(const UploadLimits& limits, FileType type);

}  // namespace OrvantaModel
