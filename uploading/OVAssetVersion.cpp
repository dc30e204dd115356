/*
 * Maps OVAssetVersion to and from the forms it takes elsewhere: a raw number, a text and the photo
 * library's two request option enums. Conversions into OVAssetVersion return an optional, since
 * their input can hold values with no counterpart here, while those out of it give a plain value.
 * None of them keeps state, so they can be called in any order.
 */
#include "orvanta/uploading/OVAssetVersion.h"

#include "orvanta/platform/base/TextUtilities.h"

namespace OrvantaUploading {

using OrvantaPlatform::PHImageRequestOptionsVersion;
using OrvantaPlatform::PHVideoRequestOptionsVersion;

// Uses a switch rather than a cast, so a number read from text, such as the 7 in "a-VERSION-7",
// gives nothing instead of an enum value that has no name.
std::optional<OVAssetVersion> assetVersionFromRawValue(std::int16_t rawValue) {
  switch (rawValue) {
    case 0:
      return OVAssetVersion::current;
    case 1:
      return OVAssetVersion::original;
    default:
      return std::nullopt;
  }
}

std::optional<OVAssetVersion> assetVersionFromText(std::string_view text) {
  // Only ASCII letters lower-case to the letters of the two names.
  const std::string lower = OrvantaPlatform::asciiLowercased(text);
  if (lower == "current") return OVAssetVersion::current;
  if (lower == "original") return OVAssetVersion::original;
  return std::nullopt;
}

std::optional<OVAssetVersion> assetVersion(PHImageRequestOptionsVersion version) {
  switch (version) {
    case PHImageRequestOptionsVersion::current:
      return OVAssetVersion::current;
    case PHImageRequestOptionsVersion::original:
      return OVAssetVersion::original;
    default:
      return std::nullopt;
  }
}

std::optional<OVAssetVersion> assetVersion(PHVideoRequestOptionsVersion version) {
  switch (version) {
    case PHVideoRequestOptionsVersion::current:
      return OVAssetVersion::current;
    case PHVideoRequestOptionsVersion::original:
      return OVAssetVersion::original;
    default:
      return std::nullopt;
  }
}

std::string_view description(OVAssetVersion version) {
  return version == OVAssetVersion::original ? "original" : "current";
}

// The test is for original alone, so any other value asks the library for the current version.
PHImageRequestOptionsVersion toPHImageRequestOptionsVersion(OVAssetVersion version) {
  return version == OVAssetVersion::original ? PHImageRequestOptionsVersion::original
                                             : PHImageRequestOptionsVersion::current;
}

PHVideoRequestOptionsVersion toPHVideoRequestOptionsVersion(OVAssetVersion version) {
  return version == OVAssetVersion::original ? PHVideoRequestOptionsVersion::original
                                             : PHVideoRequestOptionsVersion::current;
}

}  // namespace OrvantaUploading
