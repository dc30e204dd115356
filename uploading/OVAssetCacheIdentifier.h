#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/uploading/OVAssetVersion.h"

namespace OrvantaUploading {

// The key of an asset version's file in an asset cache. Its text form is
// the local identifier, followed by "-VERSION-" and the version's number
// when there is a version.
class OVAssetCacheIdentifier {
 public:
  // Keeps the local identifier as a file name can hold it (each run of
  // characters other than ASCII letters, digits and "_" becomes "-").
  OVAssetCacheIdentifier(std::string_view localIdentifier, OVAssetVersion version);

  // Reads the first "<identifier>-VERSION-<digits>" anywhere in the text,
  // the identifier being as long as it can be and made of "-", digits and
  // the ASCII characters from "A" to "z" (which take in "[\]^_`" too). Its
  // version is nothing when the number is not one of a version or does not
  // fit 16 bits. Nothing when the text holds no such part.
  static std::optional<OVAssetCacheIdentifier> fromDescription(std::string_view text);

  const std::string& localIdentifier() const { return localIdentifier_; }
  const std::optional<OVAssetVersion>& version() const { return version_; }
  std::string description() const;

  bool operator==(const OVAssetCacheIdentifier&) const = default;

 private:
  struct Parsed {};
  OVAssetCacheIdentifier(Parsed, std::string localIdentifier,
                         std::optional<OVAssetVersion> version);

  std::string localIdentifier_;
  std::optional<OVAssetVersion> version_;
};

}  // namespace OrvantaUploading

// Hashed by the text form.
template <>
struct std::hash<OrvantaUploading::OVAssetCacheIdentifier> {
  std::size_t operator()(const OrvantaUploading::OVAssetCacheIdentifier& id) const {
    return std::hash<std::string>()(id.description());
  }
};
