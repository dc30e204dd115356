#pragma once

#include <cstddef>
#include <filesystem>

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaPlatform {

enum class PropertyListFormat { XML, Binary };

// Value <-> property list (XML or binary). Dates and data map to the property
// list's date and data; null has no property-list form and fails to write.
// Failures carry kValueErrorDomain with an ErrorCode.
//
// A UID (the keyed archive's object reference) reads as the map
// {"CF$UID": n}, the form XML property lists give it, and such a map with a
// non-negative integer is written as a UID.
class PropertyList {
 public:
  enum class ErrorCode { malformed = 1, tooLarge = 2, notRepresentable = 3, fileError = 4 };

  // Inputs larger than this are refused before parsing.
  static constexpr std::size_t kMaxInputBytes = 32 * 1024 * 1024;
  // Deeper nesting, or more nodes, than these fails instead of recursing on.
  static constexpr std::size_t kMaxDepth = 256;
  static constexpr std::size_t kMaxNodes = 1'000'000;

  // Reads either format; detectedFormat, when given, receives the one found.
  static Result<Value> parse(const Data& bytes, PropertyListFormat* detectedFormat = nullptr);
  static Result<Data> serialize(const Value& value, PropertyListFormat format);

  static Result<Value> readFile(const std::filesystem::path& path);
  // Writes through a temporary file in the same folder, fsync and rename, so a
  // reader sees the old file or the new one, never a part.
  static Result<void> writeFileAtomically(const std::filesystem::path& path, const Value& value,
                                          PropertyListFormat format, unsigned mode = 0644);
};

}  // namespace OrvantaPlatform
