#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace OrvantaPlatform {

// ASCII helpers for protocol text (header names, schemes, hosts); other bytes
// are compared and copied as they are.

inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

inline bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

inline std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), asciiLower);
  return out;
}

// Without the leading and trailing characters that are among `characters`.
inline std::string_view trimmedOf(std::string_view text, std::string_view characters) {
  const auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

// Without leading and trailing spaces, tabs, CR and LF.
inline std::string_view trimmed(std::string_view text) {
  return trimmedOf(text, " \t\r\n");
}

// Without leading and trailing spaces and tabs; line breaks stay.
inline std::string_view trimmedSpacesAndTabs(std::string_view text) {
  return trimmedOf(text, " \t");
}

}  // namespace OrvantaPlatform
