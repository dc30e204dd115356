#pragma once

#include <optional>
#include <string>

#include "orvanta/platform/system/Bundle.h"

namespace OrvantaCore {

// The bundle on whose behalf the process runs, and names derived from it.
class TQSystemUtils {
 public:
  TQSystemUtils() = delete;

  // The main bundle's identifier (the containing application's inside an
  // application extension), computed once on first use; replaceable.
  static std::string mainBundleIdentifier();
  static void setMainBundleIdentifier(std::string identifier);
  // "group." + mainBundleIdentifier(), read anew every time.
  static std::string sharedGroupName();

  // The identifier the first use computes for a main bundle: for a bundle
  // whose path ends in ".appex", the identifier of the bundle two path
  // components higher; else its own. "" when there is none.
  static std::string identifierForMainBundle(const OrvantaPlatform::Bundle& mainBundle);

  // The installation identifier, kept in the keychain under "orvantaIdentifier";
  // a new upper-case UUID text is made and stored when there is none.
  static std::optional<std::string> getInstallationID();

  struct KeychainIFVKeys {
    static constexpr const char* ifv = "ifv";
  };
};

}  // namespace OrvantaCore
