#pragma once

// Text helpers: "/"-separated paths, numbers in the user's locale, truncation,
// file names, localized and random texts, file sizes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvantaCore {

// Path rules of the platform for "/"-separated paths: runs of "/" count as
// one and a trailing "/" is ignored, except that "/" alone is the root.
std::string lastPathComponent(std::string_view path);
// After the last "." of the last component; "" when there is none or the
// component only starts with one (".profile").
std::string pathExtension(std::string_view path);
std::string stringByDeletingLastPathComponent(std::string_view path);
std::string stringByDeletingPathExtension(std::string_view path);
// A leading or trailing "/" is a component of its own; empty ones are dropped.
std::vector<std::string> pathComponents(std::string_view path);
// One "/" between the path and the component.
std::string stringByAppendingPathComponent(std::string_view path, std::string_view component);
// Appended to the last non-empty component; nothing for an empty path, the
// root alone, or an extension holding "/".
std::optional<std::string> stringByAppendingPathExtension(std::string_view path,
                                                          std::string_view extension);

// The whole text read as a number in the user's current locale (no grouping
// separators); nothing when it is not one. A real number converts to an
// integer only when it fits the type (its fraction dropped).
std::optional<double> doubleValue(std::string_view text);
std::optional<std::int32_t> intValue(std::string_view text);
std::optional<std::int64_t> integerValue(std::string_view text);

// The first maxLength user-perceived characters followed by trailing when the
// text is longer; else the text unchanged.
std::string truncate(std::string_view text, long maxLength, std::string_view trailing);
// Each run of characters other than ASCII letters, digits and "_" becomes
// one "-".
std::string fileNameEncodedString(std::string_view text);
// The main bundle's text for text as key; else value when not empty; else
// the key itself. The comment is for translators only.
std::string localized(std::string_view text, std::string_view comment = {},
                      std::string_view value = {});

// n characters drawn uniformly from ASCII letters and digits; "" for n <= 0.
std::string randomStringWithLength(long n);
// One UTF-16 code unit of text at a uniformly chosen position; 0 for "".
char16_t randomCharacter(std::string_view text);
// The byte count in the file style (1000 bytes per kilobyte) with its unit,
// e.g. "1 KB", "1.5 MB", "Zero KB".
std::string prettyFormatFileSize(std::int64_t bytes);

}  // namespace OrvantaCore
