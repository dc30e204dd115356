#include "orvanta/sdk/StringExtensions.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "orvanta/platform/base/UTF8.h"
#include "orvanta/platform/net/URL.h"

namespace OrvantaSDK {

namespace {

// Decodes one UTF-8 sequence at text[i], advancing i; nothing when malformed
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<std::uint32_t> decodeScalar(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length;
  std::uint32_t scalar;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    scalar = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    scalar = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    scalar = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E3 80 80 starts as 0x3, becomes 0xC0 and ends as
    // 0x3000, the ideographic space.
    scalar = (scalar << 6) | (c & 0x3F);
  }
  // Indexed by sequence length. C0 80 decodes to 0 with length 2, which is below 0x80 and so is
  // refused as overlong.
  static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (scalar < kMinimum[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
    return std::nullopt;
  }
  i += length;
  return scalar;
}

bool isWhitespaceScalar(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string URLEncoded(std::string_view text) {
  return OrvantaPlatform::percentEncode(text);
}

std::string URLDecoded(std::string_view text) {
  auto decoded = OrvantaPlatform::percentDecode(text);
  if (!decoded || !isValidUTF8(*decoded)) return std::string(text);
  return std::move(*decoded);
}

bool isValidUTF8(std::string_view text) {
  return OrvantaPlatform::isWellFormedUTF8(text);
}

bool containsWhitespaceOrNewline(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (isWhitespaceScalar(c)) return true;
      ++i;
      continue;
    }
    const auto scalar = decodeScalar(text, i);
    if (!scalar) {
      // Skipping a single byte lets the scan pick up again right after the bad one, so the space
      // in "\xFF " is still found.
      ++i;
      continue;
    }
    if (isWhitespaceScalar(*scalar)) return true;
  }
  return false;
}

}  // namespace OrvantaSDK
