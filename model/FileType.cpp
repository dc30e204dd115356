/*
 * Converts file categories to the service's texts and back through one table, so the two
 * directions cannot disagree.
 */
#include "orvanta/model/FileType.h"

namespace OrvantaModel {

namespace {

// Indexed by the enumerator's value, so the order must follow FileType.
constexpr std::array<std::string_view, 4> kRawValues{"Image", "RAW", "Sidecar", "Video"};

}  // namespace

std::string_view rawValue(FileType type) {
  return kRawValues[static_cast<std::size_t>(type)];
}

std::optional<FileType> fileTypeFromRawValue(std::string_view raw) {
  for (FileType type : kAllFileTypes) {
    if (rawValue(type) == raw) return type;
  }
  return std::nullopt;
}

}  // namespace OrvantaModel
