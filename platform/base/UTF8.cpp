/*
 * Checks UTF-8 by deriving a sequence's length from its first byte and then testing the bytes that
 * follow. The whole-text check skips ASCII in words and uses the sequence check for the rest.
 */
#include "orvanta/platform/base/UTF8.h"

#include <cstdint>
#include <cstring>

namespace OrvantaPlatform {

std::size_t utf8SequenceLength(std::string_view text, bool& incomplete) {
  incomplete = false;
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) {
      incomplete = true;
      return 0;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    // A wrong byte is found before the end of text is reached, so E0 80 is malformed, not
    // incomplete.
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return length;
}

bool isWellFormedUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Runs of ASCII, eight bytes at a time.
    std::uint64_t word = 0;
    while (i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      // Tests the top bit of all eight bytes, so byte order does not matter.
      if (word & 0x8080808080808080ULL) break;
      i += sizeof word;
    }
    if (i == text.size()) break;
    bool incomplete = false;
    const std::size_t length = utf8SequenceLength(text.substr(i), incomplete);
    // A sequence cut off by the end of text fails too.
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace OrvantaPlatform
