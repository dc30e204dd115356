#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/api/TQAPIResponseObject.h"
#include "orvanta/model/FileType.h"
#include "orvanta/model/UploadLimits.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"

// The service's answer to a user's upload-limits request, decoded from the
// envelope's "Response". A limit that cannot be read is dropped from the
// list, and a file type's signatures or offset that cannot be read become
// empty or 0; anything else missing fails the enclosing object.

namespace OrvantaAPI {

// The one failure of decoding a file-type category from a string that names
// none of them.
enum class FileTypeDecodingError { unknownValue };

// A string with one of the raw values ("Image", "RAW", "Sidecar", "Video").
OrvantaPlatform::Result<OrvantaModel::FileType> decodeFileType(const OrvantaPlatform::Value& value,
                                                               std::string_view codingPath = {});

// The bytes of a text of hexadecimal digit pairs: each two characters from
// the start are read as a text scanner reads a hexadecimal number (leading
// blanks skipped, an optional "0x", reading up to the first character that
// is not a hexadecimal digit; no digit at all gives 0). A lone last
// character of an odd-length text is read the same way on its own, so
// "FFD" gives 255 and 13. An empty text gives no bytes.
std::vector<std::uint8_t> parseMagicBytes(std::string_view text);

// A signature, written as a plain string of hexadecimal digit pairs.
class TQAPIResponseMagicBytes final : public OrvantaModel::MagicBytes {
 public:
  static OrvantaPlatform::Result<std::shared_ptr<const TQAPIResponseMagicBytes>> decode(
      const OrvantaPlatform::Value& json, std::string_view codingPath = {});
  std::vector<std::uint8_t> bytes() const override { return bytes_; }

 private:
  explicit TQAPIResponseMagicBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<std::uint8_t> bytes_;
};

// "Extension" and "Mime" are required; "MagicBytes" and "ByteOffset" are
// tolerant (an empty list, 0).
class TQAPIResponseFileTypeInfo final : public OrvantaModel::FileTypeInfo {
 public:
  static OrvantaPlatform::Result<std::shared_ptr<const TQAPIResponseFileTypeInfo>> decode(
      const OrvantaPlatform::Value& json, std::string_view codingPath = {});

  std::string fileExtension() const override { return fileExtension_; }
  std::vector<OrvantaModel::MagicBytesPtr> magicBytes() const override { return magicBytes_; }
  std::uint64_t magicBytesOffset() const override { return magicBytesOffset_; }
  std::string mimeType() const override { return mimeType_; }

 private:
  TQAPIResponseFileTypeInfo() = default;

  std::string fileExtension_;
  std::vector<OrvantaModel::MagicBytesPtr> magicBytes_;
  std::uint64_t magicBytesOffset_ = 0;
  std::string mimeType_;
};

// "Type", "AcceptedFileTypes" and "AdditionalKnownFileTypes" are required
// (every file type must decode); the numeric limits are tolerant. The
// extension and MIME sets hold the file types' strings exactly as received.
class TQAPIResponseUploadLimit final : public OrvantaModel::UploadLimit {
 public:
  static OrvantaPlatform::Result<std::shared_ptr<const TQAPIResponseUploadLimit>> decode(
      const OrvantaPlatform::Value& json, std::string_view codingPath = {});

  std::vector<OrvantaModel::FileTypeInfoPtr> acceptedFileTypes() const override {
    return acceptedFileTypes_;
  }
  std::set<std::string> acceptedFileExtensions() const override { return acceptedFileExtensions_; }
  std::set<std::string> acceptedMimeTypes() const override { return acceptedMimeTypes_; }
  std::vector<OrvantaModel::FileTypeInfoPtr> additionalKnownFileTypes() const override {
    return additionalKnownFileTypes_;
  }
  std::set<std::string> additionalKnownFileExtensions() const override {
    return additionalKnownFileExtensions_;
  }
  std::set<std::string> additionalKnownMimeTypes() const override {
    return additionalKnownMimeTypes_;
  }
  std::optional<std::uint64_t> maxDuration() const override { return maxDuration_; }
  std::optional<std::uint64_t> maxPixels() const override { return maxPixels_; }
  std::optional<std::uint64_t> maxSize() const override { return maxSize_; }
  std::optional<std::uint64_t> minHeight() const override { return minHeight_; }
  std::optional<std::uint64_t> minWidth() const override { return minWidth_; }
  OrvantaModel::FileType type() const override { return type_; }

 private:
  TQAPIResponseUploadLimit() = default;

  std::vector<OrvantaModel::FileTypeInfoPtr> acceptedFileTypes_;
  std::set<std::string> acceptedFileExtensions_;
  std::set<std::string> acceptedMimeTypes_;
  std::vector<OrvantaModel::FileTypeInfoPtr> additionalKnownFileTypes_;
  std::set<std::string> additionalKnownFileExtensions_;
  std::set<std::string> additionalKnownMimeTypes_;
  std::optional<std::uint64_t> maxDuration_;
  std::optional<std::uint64_t> maxPixels_;
  std::optional<std::uint64_t> maxSize_;
  std::optional<std::uint64_t> minHeight_;
  std::optional<std::uint64_t> minWidth_;
  OrvantaModel::FileType type_ = OrvantaModel::FileType::image;
};

// "Uri" and the array "UserUploadLimits" are required. Each category's slot
// holds the last limit of that type; allUploadLimits keeps them all.
class TQAPIResponseUploadLimits final : public TQAPIResponseObject,
                                        public OrvantaModel::UploadLimits {
 public:
  std::vector<OrvantaModel::UploadLimitPtr> allUploadLimits() const override {
    return allUploadLimits_;
  }
  std::set<std::string> allAcceptedFileExtensions() const override {
    return allAcceptedFileExtensions_;
  }
  OrvantaModel::UploadLimitPtr imageUploadLimit() const override { return imageUploadLimit_; }
  OrvantaModel::UploadLimitPtr rawUploadLimit() const override { return rawUploadLimit_; }
  OrvantaModel::UploadLimitPtr sidecarUploadLimit() const override { return sidecarUploadLimit_; }
  OrvantaModel::UploadLimitPtr videoUploadLimit() const override { return videoUploadLimit_; }

 protected:
  friend class TQAPIResponseObject;
  TQAPIResponseUploadLimits() = default;
  OrvantaPlatform::ErrorPtr initFrom(const OrvantaPlatform::Value& json) override;

 private:
  std::set<std::string> allAcceptedFileExtensions_;
  std::vector<OrvantaModel::UploadLimitPtr> allUploadLimits_;
  OrvantaModel::UploadLimitPtr imageUploadLimit_;
  OrvantaModel::UploadLimitPtr rawUploadLimit_;
  OrvantaModel::UploadLimitPtr sidecarUploadLimit_;
  OrvantaModel::UploadLimitPtr videoUploadLimit_;
};

}  // namespace OrvantaAPI

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaAPI::FileTypeDecodingError> {
  static constexpr std::string_view domain() { return "OrvantaModel.FileType.DecodingError"; }
  static long code(OrvantaAPI::FileTypeDecodingError e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaAPI::FileTypeDecodingError) {
    return "Unknown file type.";
  }
};
