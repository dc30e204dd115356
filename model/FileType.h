#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace OrvantaModel {

// The categories of files the service accepts for upload, written as
// "Image", "RAW", "Sidecar" and "Video".
enum class FileType { image, raw, sidecar, video };

inline constexpr std::array<FileType, 4> kAllFileTypes{FileType::image, FileType::raw,
                                                       FileType::sidecar, FileType::video};

std::string_view rawValue(FileType type);
// Exactly one of the four texts, case-sensitively.
std::optional<FileType> fileTypeFromRawValue(std::string_view raw);

}  // namespace OrvantaModel
