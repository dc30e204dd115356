#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "orvanta/platform/photos/PHImageManager.h"

namespace OrvantaUploading {

// Which version of a photo-library asset is meant.
enum class OVAssetVersion : std::int16_t {
  current = 0,
  original = 1,
};

// 0 and 1; nothing for any other raw value.
std::optional<OVAssetVersion> assetVersionFromRawValue(std::int16_t rawValue);
// "current" or "original" in any letter case; nothing for other texts.
std::optional<OVAssetVersion> assetVersionFromText(std::string_view text);
// Nothing for the unadjusted version.
std::optional<OVAssetVersion> assetVersion(OrvantaPlatform::PHImageRequestOptionsVersion version);
std::optional<OVAssetVersion> assetVersion(OrvantaPlatform::PHVideoRequestOptionsVersion version);

// "current" or "original".
std::string_view description(OVAssetVersion version);
OrvantaPlatform::PHImageRequestOptionsVersion toPHImageRequestOptionsVersion(
    OVAssetVersion version);
OrvantaPlatform::PHVideoRequestOptionsVersion toPHVideoRequestOptionsVersion(
    OVAssetVersion version);

}  // namespace OrvantaUploading
