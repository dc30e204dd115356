#include "orvanta/api/TQAPIResponseUploadLimits.h"

#include <tuple>
#include <utility>

#include "orvanta/model/Decoding.h"

namespace OrvantaAPI {

using OrvantaModel::FileType;
using OrvantaModel::FileTypeInfoPtr;
using OrvantaModel::KeyedDecodingContainer;
using OrvantaModel::MagicBytesPtr;
using OrvantaModel::UploadLimitPtr;
using OrvantaPlatform::Array;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Result;
using OrvantaPlatform::Value;

namespace {

// Unlike std::isspace, this does not depend on the locale and accepts a negative char.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A value no digit has, so callers test for >= 0.
  return -1;
}

// One piece of at most two characters, read as a scanner reads a
// hexadecimal number.
std::uint8_t scanHex(std::string_view piece) {
  // Leading blanks are skipped and reading stops at the first character that is not a hex digit:
  // "FF" gives 255, " A" gives 10, "4G" gives 4 and "G1" gives 0.
  std::size_t i = 0;
  while (i < piece.size() && isBlank(piece[i])) ++i;
  if (piece.size() - i >= 2 && piece[i] == '0' && (piece[i + 1] == 'x' || piece[i + 1] == 'X')) {
    // With two characters at most, the prefix uses up the whole piece, so "0x" gives 0.
    i += 2;
  }
  unsigned value = 0;
  for (; i < piece.size() && hexDigit(piece[i]) >= 0; ++i) {
    value = value * 16 + static_cast<unsigned>(hexDigit(piece[i]));
  }
  // Two hex digits reach 255 at most, so the cast loses nothing.
  return static_cast<std::uint8_t>(value);
}

// The length of the UTF-8 character that starts at text[i].
std::size_t characterLength(std::string_view text, std::size_t i) {
  // Starting at one guarantees progress even on a stray continuation byte. The loop then adds the
  // bytes of the form 10xxxxxx, so "é" gives 2.
  std::size_t n = 1;
  while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// A non-negative whole number, or nothing.
std::optional<std::uint64_t> unsignedOrNothing(const KeyedDecodingContainer& c,
                                               std::string_view key) {
  return OrvantaModel::valueOrNothing(c.decodeUnsigned(key));
}

// Every element through decode; the first failure fails the list.
template <class T, class Decode>
Result<std::vector<std::shared_ptr<const T>>> decodeList(const KeyedDecodingContainer& c,
                                                         std::string_view key, Decode decode) {
  return c.decode(
      key,
      [&](const Value& value,
          const std::string& path) -> Result<std::vector<std::shared_ptr<const T>>> {
        const Array* items = value.asArray();
        if (!items) {
          return OrvantaModel::makeDecodingError(
              OrvantaModel::DecodingError::typeMismatch, path,
              std::string("Expected an array but found ") + OrvantaModel::typeName(value) + ".");
        }
        std::vector<std::shared_ptr<const T>> out;
        for (std::size_t i = 0; i < items->size(); ++i) {
          // The index joins the path, so an error in the third element of "MagicBytes" is reported
          // under a path ending in "MagicBytes.2".
          auto element = decode((*items)[i], path + "." + std::to_string(i));
          if (!element) return element.error();
          out.push_back(std::move(element).value());
        }
        return out;
      });
}

}  // namespace

Result<FileType> decodeFileType(const Value& value, std::string_view codingPath) {
  auto text = OrvantaModel::decodeSingleString(value, codingPath);
  if (!text) return text.error();
  if (auto type = OrvantaModel::fileTypeFromRawValue(*text)) return *type;
  // A string that names no known type gets this error, while a value that is not a string keeps
  // the one from decodeSingleString.
  return OrvantaPlatform::toError(FileTypeDecodingError::unknownValue);
}

std::vector<std::uint8_t> parseMagicBytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  // Cuts the text into pieces of two characters, one byte each; an odd last character forms its
  // own piece, so "FFD8F" gives FF, D8, 0F. Spaces count as characters and do not separate: "FF
  // D8" is cut into "FF", " D" and "8", giving FF, 0D, 08. Empty text gives no bytes.
  while (i < text.size()) {
    // Measured in characters so that a multi-byte one is never split: "é1" is a single piece and
    // reads as 0.
    std::size_t end = i + characterLength(text, i);
    if (end < text.size()) end += characterLength(text, end);
    bytes.push_back(scanHex(text.substr(i, end - i)));
    i = end;
  }
  return bytes;
}

Result<std::shared_ptr<const TQAPIResponseMagicBytes>> TQAPIResponseMagicBytes::decode(
    const Value& json, std::string_view codingPath) {
  auto text = OrvantaModel::decodeSingleString(json, codingPath);
  if (!text) return text.error();
  return std::shared_ptr<const TQAPIResponseMagicBytes>(
      new TQAPIResponseMagicBytes(parseMagicBytes(*text)));
}

Result<std::shared_ptr<const TQAPIResponseFileTypeInfo>> TQAPIResponseFileTypeInfo::decode(
    const Value& json, std::string_view codingPath) {
  auto c = KeyedDecodingContainer::make(json, std::string(codingPath));
  if (!c) return c.error();
  std::shared_ptr<TQAPIResponseFileTypeInfo> info(new TQAPIResponseFileTypeInfo());
  auto extension = c->decodeString("Extension");
  if (!extension) return extension.error();
  info->fileExtension_ = std::move(extension).value();
  auto signatures =
      decodeList<TQAPIResponseMagicBytes>(*c, "MagicBytes", TQAPIResponseMagicBytes::decode);
  // Signatures are optional, but they stand or fall together: one that does not decode leaves the
  // list empty, and the file type is still kept.
  if (signatures) info->magicBytes_.assign(signatures->begin(), signatures->end());
  // A missing or negative offset means the start of the file, 0.
  info->magicBytesOffset_ = unsignedOrNothing(*c, "ByteOffset").value_or(0);
  auto mime = c->decodeString("Mime");
  if (!mime) return mime.error();
  info->mimeType_ = std::move(mime).value();
  return std::shared_ptr<const TQAPIResponseFileTypeInfo>(std::move(info));
}

Result<std::shared_ptr<const TQAPIResponseUploadLimit>> TQAPIResponseUploadLimit::decode(
    const Value& json, std::string_view codingPath) {
  auto c = KeyedDecodingContainer::make(json, std::string(codingPath));
  if (!c) return c.error();
  std::shared_ptr<TQAPIResponseUploadLimit> limit(new TQAPIResponseUploadLimit());
  // These five stay empty when missing or negative, so a reader has to tell "no value given" from
  // a limit of 0.
  limit->maxDuration_ = unsignedOrNothing(*c, "MaxDuration");
  limit->maxPixels_ = unsignedOrNothing(*c, "MaxPixels");
  limit->maxSize_ = unsignedOrNothing(*c, "MaxSize");
  limit->minHeight_ = unsignedOrNothing(*c, "MinHeight");
  limit->minWidth_ = unsignedOrNothing(*c, "MinWidth");
  auto type = c->decode("Type", decodeFileType);
  // The type is required, because initFrom files the limit under it.
  if (!type) return type.error();
  limit->type_ = *type;
  // One pass for each group; the pointers lead into the limit being built, so both groups are
  // filled by the same code.
  for (auto [key, types, extensions, mimes] :
       {std::tuple{"AcceptedFileTypes", &limit->acceptedFileTypes_, &limit->acceptedFileExtensions_,
                   &limit->acceptedMimeTypes_},
        std::tuple{"AdditionalKnownFileTypes", &limit->additionalKnownFileTypes_,
                   &limit->additionalKnownFileExtensions_, &limit->additionalKnownMimeTypes_}}) {
    auto list = decodeList<TQAPIResponseFileTypeInfo>(*c, key, TQAPIResponseFileTypeInfo::decode);
    // Unlike the signatures, these lists are required: one file type that does not decode fails
    // the whole limit.
    if (!list) return list.error();
    for (const auto& info : *list) {
      types->push_back(info);
      extensions->insert(info->fileExtension());
      mimes->insert(info->mimeType());
    }
  }
  return std::shared_ptr<const TQAPIResponseUploadLimit>(std::move(limit));
}

ErrorPtr TQAPIResponseUploadLimits::initFrom(const Value& json) {
  auto c = KeyedDecodingContainer::make(json);
  if (!c) return c.error();
  auto limits = c->decode(
      "UserUploadLimits", [](const Value& value, const std::string& path) -> Result<Array> {
        // The elements are taken undecoded, because decodeList would fail the whole list on its
        // first bad element. A value that is not an array still fails the object.
        if (const Array* items = value.asArray()) return *items;
        return OrvantaModel::makeDecodingError(
            OrvantaModel::DecodingError::typeMismatch, path,
            std::string("Expected an array but found ") + OrvantaModel::typeName(value) + ".");
      });
  if (!limits) return limits.error();
  for (std::size_t i = 0; i < limits->size(); ++i) {
    // A limit that does not decode, for any reason, is left out.
    auto limit = TQAPIResponseUploadLimit::decode(
        (*limits)[i], c->pathFor("UserUploadLimits") + "." + std::to_string(i));
    if (!limit) continue;
    UploadLimitPtr decoded = std::move(limit).value();
    allUploadLimits_.push_back(decoded);
    // Kept in a local so that begin and end below belong to the same object.
    auto extensions = decoded->acceptedFileExtensions();
    // Only accepted extensions are merged; the additional known ones stay with their own limit.
    allAcceptedFileExtensions_.insert(extensions.begin(), extensions.end());
    // The last limit of a type wins: with two image limits, imageUploadLimit_ is the second, while
    // allUploadLimits_ holds both.
    switch (decoded->type()) {
      case FileType::image:
        imageUploadLimit_ = decoded;
        break;
      case FileType::raw:
        rawUploadLimit_ = decoded;
        break;
      case FileType::sidecar:
        sidecarUploadLimit_ = decoded;
        break;
      case FileType::video:
        videoUploadLimit_ = decoded;
        break;
    }
  }
  // Skipped limits do not fail the object, even if none is left, but a missing "Uri" does.
  return TQAPIResponseObject::initFrom(json);
}

}  // namespace OrvantaAPI
