#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaModel {

// The node kind, written by the service as "Folder", "Album" or "Page".
enum class NodeType { folder, album, page };

std::string_view rawValue(NodeType type);
std::optional<NodeType> nodeTypeFromRawValue(std::string_view raw);
// A string holding a raw value; any other string is a data-corrupted error.
OrvantaPlatform::Result<NodeType> decodeNodeType(const OrvantaPlatform::Value& value,
                                                 std::string_view codingPath = {});

// Privacy and access protection of a node. The numbers are for storage inside
// the system; the service sends and receives the texts.
enum class NodePrivacyLevel : std::int16_t { public_ = 0, unlisted = 1, private_ = 2 };
enum class NodeSecurityType : std::int16_t { none = 0, password = 1, grant = 2 };

inline constexpr std::array<NodePrivacyLevel, 3> kAllNodePrivacyLevels{
    NodePrivacyLevel::public_, NodePrivacyLevel::unlisted, NodePrivacyLevel::private_};
inline constexpr std::array<NodeSecurityType, 3> kAllNodeSecurityTypes{
    NodeSecurityType::none, NodeSecurityType::password, NodeSecurityType::grant};

std::optional<NodePrivacyLevel> nodePrivacyLevelFromRawValue(std::int16_t raw);
std::optional<NodeSecurityType> nodeSecurityTypeFromRawValue(std::int16_t raw);

// "Public", "Unlisted", "Private"; "None", "Password", "GrantAccess".
std::string_view description(NodePrivacyLevel level);
std::string_view description(NodeSecurityType type);
// Exact, case-sensitive match of the text form.
std::optional<NodePrivacyLevel> nodePrivacyLevelFromText(std::string_view text);
std::optional<NodeSecurityType> nodeSecurityTypeFromText(std::string_view text);

// The one failure of decoding a text form that names no case.
enum class NodePrivacyLevelDecodingError { unknownValue };
enum class NodeSecurityTypeDecodingError { unknownValue };

// A string in the text form; a value of another type fails as the standard
// decoder does, an unknown text with the type's unknownValue.
OrvantaPlatform::Result<NodePrivacyLevel> decodeNodePrivacyLevel(
    const OrvantaPlatform::Value& value, std::string_view codingPath = {});
OrvantaPlatform::Result<NodeSecurityType> decodeNodeSecurityType(
    const OrvantaPlatform::Value& value, std::string_view codingPath = {});

}  // namespace OrvantaModel

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaModel::NodePrivacyLevelDecodingError> {
  static constexpr std::string_view domain() {
    return "OrvantaModel.NodePrivacyLevel.DecodingError";
  }
  static long code(OrvantaModel::NodePrivacyLevelDecodingError e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaModel::NodePrivacyLevelDecodingError) {
    return "Unknown privacy level.";
  }
};

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaModel::NodeSecurityTypeDecodingError> {
  static constexpr std::string_view domain() {
    return "OrvantaModel.NodeSecurityType.DecodingError";
  }
  static long code(OrvantaModel::NodeSecurityTypeDecodingError e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaModel::NodeSecurityTypeDecodingError) {
    return "Unknown security type.";
  }
};
