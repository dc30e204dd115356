#pragma once

// Percent-encoding and decoding of text.

#include <string>
#include <string_view>

namespace OrvantaSDK {

// Percent-encodes the UTF-8 bytes of text; only RFC 3986's unreserved
// characters (letters, digits, "-", ".", "_", "~") stay as they are.
std::string URLEncoded(std::string_view text);

// Replaces each "%XX" escape by its byte. Text whose escapes are malformed or
// do not decode to UTF-8 comes back unchanged; "+" stays "+".
std::string URLDecoded(std::string_view text);

inline bool isNotEmpty(std::string_view text) {
  return !text.empty();
}

// True when text holds a character of the Unicode white-space set (newlines
// included). Bytes that are not UTF-8 count as no white space.
bool containsWhitespaceOrNewline(std::string_view text);

// Not empty and without white space: what a name, key or path part must be.
inline bool isUsableName(std::string_view text) {
  return !text.empty() && !containsWhitespaceOrNewline(text);
}

bool isValidUTF8(std::string_view text);

}  // namespace OrvantaSDK
