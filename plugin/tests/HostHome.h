#pragma once

// The folder where a test's runs of ambrel-host keep their settings: the user
// defaults under config/, the file keychain under data/.

#include <filesystem>
#include <optional>
#include <string>

#include "orvanta/platform/data/PropertyList.h"
#include "orvanta/platform/storage/Keychain.h"
#include "orvanta/plugin/tests/HostProcess.h"

namespace OrvantaAmbrelPluginTest {

class HostHome {
 public:
  explicit HostHome(std::filesystem::path root) : root_(std::move(root)) {}

  // The environment that points the host's settings here.
  EnvironmentChanges environment() const {
    return {{"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"ORVANTA_KEYCHAIN", "file"}};
  }

  std::filesystem::path keychainFolder() const { return root_ / "data/orvanta/keychain"; }

  // The host's stored sign-in: the token item of its keychain, if any.
  std::optional<OrvantaPlatform::Data> tokenItem() const {
    auto keychain = OrvantaPlatform::Keychain::makeFile(keychainFolder());
    OrvantaPlatform::KeychainQuery query;
    query.service = AMBREL_HOST_IDENTIFIER;
    query.account = "orvantaLogin";
    auto match = keychain->copyMatching(query, OrvantaPlatform::KeychainMatchLimit::One);
    if (match.status != 0 || match.items.empty()) return std::nullopt;
    return match.items.front().data;
  }

  // The signed-in user's name in the host's user defaults, if any.
  std::optional<std::string> username() const {
    const auto file = root_ / "config/orvanta" / (std::string(AMBREL_HOST_IDENTIFIER) + ".plist");
    auto defaults = OrvantaPlatform::PropertyList::readFile(file);
    if (!defaults.ok() || !defaults->isMap()) return std::nullopt;
    return defaults->getString("OVAXPluginUsername");
  }

 private:
  std::filesystem::path root_;
};

}  // namespace OrvantaAmbrelPluginTest
