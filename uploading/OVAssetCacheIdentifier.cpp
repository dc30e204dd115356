#include "orvanta/uploading/OVAssetCacheIdentifier.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "orvanta/foundation/core/StringExtensions.h"

namespace OrvantaUploading {

namespace {

constexpr std::string_view kVersionSeparator = "-VERSION-";

bool isIdentifierCharacter(char c) {
  return (c >= 'A' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

OVAssetCacheIdentifier::OVAssetCacheIdentifier(std::string_view localIdentifier,
                                               OVAssetVersion version)
    : localIdentifier_(OrvantaCore::fileNameEncodedString(localIdentifier)), version_(version) {}

OVAssetCacheIdentifier::OVAssetCacheIdentifier(Parsed, std::string localIdentifier,
                                               std::optional<OVAssetVersion> version)
    : localIdentifier_(std::move(localIdentifier)), version_(version) {}

std::string OVAssetCacheIdentifier::description() const {
  if (!version_) return localIdentifier_;
  return localIdentifier_ + std::string(kVersionSeparator) +
         std::to_string(static_cast<int>(*version_));
}

std::optional<OVAssetCacheIdentifier> OVAssetCacheIdentifier::fromDescription(
    std::string_view text) {
  // The whole match lies in one run of identifier characters (the separator
  // and the digits are such characters too). Within a run the identifier
  // reaches up to the run's last separator followed by a digit, which must
  // leave it at least one character; the first run where it does holds the
  // first match.
  std::size_t start = 0;
  while (start < text.size()) {
    if (!isIdentifierCharacter(text[start])) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < text.size() && isIdentifierCharacter(text[end])) ++end;
    const std::string_view run = text.substr(start, end - start);
    for (std::size_t at = run.rfind(kVersionSeparator); at != std::string_view::npos && at > 0;
         at = run.rfind(kVersionSeparator, at - 1)) {
      const std::size_t digits = at + kVersionSeparator.size();
      if (digits >= run.size() || !isDigit(run[digits])) continue;
      std::size_t digitsEnd = digits;
      while (digitsEnd < run.size() && isDigit(run[digitsEnd])) ++digitsEnd;
      std::int16_t number = 0;
      const auto parsed = std::from_chars(run.data() + digits, run.data() + digitsEnd, number);
      std::optional<OVAssetVersion> version;
      if (parsed.ec == std::errc() && parsed.ptr == run.data() + digitsEnd)
        version = assetVersionFromRawValue(number);
      return OVAssetCacheIdentifier(Parsed{}, std::string(run.substr(0, at)), version);
    }
    start = end;
  }
  return std::nullopt;
}

}  // namespace OrvantaUploading
