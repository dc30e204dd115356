/*
 * Translates node kinds, privacy levels and security types between enumerators, service texts and
 * stored numbers. Each enum has one text table, used by position for writing and searched for
 * reading. The decoders first take a string from the value with decodeSingleString(), then look it
 * up; they differ in how an unknown text is reported.
 */
#include "orvanta/model/NodeType.h"

#include "orvanta/model/Decoding.h"

namespace OrvantaModel {

using OrvantaPlatform::Result;
using OrvantaPlatform::Value;

namespace {

// In all three tables an entry's position is the enumerator's number, so a new or moved enumerator
// needs the same change here.
constexpr std::array<std::string_view, 3> kNodeTypeRaw{"Folder", "Album", "Page"};
constexpr std::array<std::string_view, 3> kPrivacyText{"Public", "Unlisted", "Private"};
constexpr std::array<std::string_view, 3> kSecurityText{"None", "Password", "GrantAccess"};

// Searches for an exact match and casts its position to the enum: "Unlisted", at position 1 of
// kPrivacyText, becomes NodePrivacyLevel::unlisted. E and the table must belong together, as the
// compiler does not check the pairing.
template <class E, std::size_t N>
std::optional<E> fromText(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Shared by the privacy and security decoders. A failure to read the string is handed on as it is,
// with the coding path; an unknown text gives Err::unknownValue, which carries neither path nor
// text.
template <class E, class Err>
Result<E> decodeText(const Value& value, std::string_view codingPath,
                     std::optional<E> (*fromTextFn)(std::string_view)) {
  auto text = decodeSingleString(value, codingPath);
  if (!text) return text.error();
  if (auto e = fromTextFn(*text)) return *e;
  return OrvantaPlatform::toError(Err::unknownValue);
}

}  // namespace

std::string_view rawValue(NodeType type) {
  return kNodeTypeRaw[static_cast<std::size_t>(type)];
}

std::optional<NodeType> nodeTypeFromRawValue(std::string_view raw) {
  return fromText<NodeType>(kNodeTypeRaw, raw);
}

Result<NodeType> decodeNodeType(const Value& value, std::string_view codingPath) {
  auto text = decodeSingleString(value, codingPath);
  if (!text) return text.error();
  if (auto type = nodeTypeFromRawValue(*text)) return *type;
  // Unlike decodeText(), this failure names the coding path and the rejected text.
  return makeDecodingError(DecodingError::dataCorrupted, codingPath,
                           "Cannot initialize NodeType from invalid String value " + *text);
}

std::optional<NodePrivacyLevel> nodePrivacyLevelFromRawValue(std::int16_t raw) {
  // The range is checked before the cast because description() indexes its table without a check.
  // 2 gives private_, while -1 and 3 give nothing.
  if (raw < 0 || raw >= static_cast<std::int16_t>(kAllNodePrivacyLevels.size())) return {};
  return static_cast<NodePrivacyLevel>(raw);
}

std::optional<NodeSecurityType> nodeSecurityTypeFromRawValue(std::int16_t raw) {
  // The same bounds rule as for privacy levels: 0 to 2 are accepted.
  if (raw < 0 || raw >= static_cast<std::int16_t>(kAllNodeSecurityTypes.size())) return {};
  return static_cast<NodeSecurityType>(raw);
}

std::string_view description(NodePrivacyLevel level) {
  return kPrivacyText[static_cast<std::size_t>(level)];
}

std::string_view description(NodeSecurityType type) {
  return kSecurityText[static_cast<std::size_t>(type)];
}

std::optional<NodePrivacyLevel> nodePrivacyLevelFromText(std::string_view text) {
  return fromText<NodePrivacyLevel>(kPrivacyText, text);
}

std::optional<NodeSecurityType> nodeSecurityTypeFromText(std::string_view text) {
  return fromText<NodeSecurityType>(kSecurityText, text);
}

Result<NodePrivacyLevel> decodeNodePrivacyLevel(const Value& value, std::string_view codingPath) {
  return decodeText<NodePrivacyLevel, NodePrivacyLevelDecodingError>(value, codingPath,
                                                                     nodePrivacyLevelFromText);
}

Result<NodeSecurityType> decodeNodeSecurityType(const Value& value, std::string_view codingPath) {
  return decodeText<NodeSecurityType, NodeSecurityTypeDecodingError>(value, codingPath,
                                                                     nodeSecurityTypeFromText);
}

}  // namespace OrvantaModel
