#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace OrvantaPlatform {

// The first 4 KiB of a small system file (/proc, /sys, /etc), or nothing when
// it cannot be opened.
std::optional<std::string> readSmallFile(const std::filesystem::path& path);

// The same without leading and trailing white space.
std::optional<std::string> readTrimmedFile(const std::filesystem::path& path);

}  // namespace OrvantaPlatform
