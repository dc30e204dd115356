#pragma once

// The settings page: its items and its one group for each sign-in state.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/system/Bundle.h"
#include "orvanta/plugin/host/AXSettingsElements.h"

namespace OrvantaAmbrelPlugin {

// The items of the settings page, in the order the handlers look them up.
enum class SettingsItem {
  usernameTextField,
  passwordTextField,
  mfaTextField,
  loginButton,
  logoutButton,
  helpButton,
  currentUserLabel,
};

std::string_view rawValue(SettingsItem item);
std::optional<SettingsItem> settingsItemFromRawValue(std::string_view identifier);

// Builds the page's one group, "General", for each settings state.
class OVUserIdentitySettingsProvider {
 public:
  // groupID: the bundle's identifier, or "OVAXPlugin", + ".generalSettingsGroup".
  explicit OVUserIdentitySettingsProvider(const OrvantaPlatform::Bundle* bundle);

  const std::string& groupID() const { return groupID_; }

  // User name, password and "Login".
  AmbrelPlugins::AXSettingsElementsGroupPtr loggedOutSettings() const;
  // The one-time code, "Login" and "Get Help".
  AmbrelPlugins::AXSettingsElementsGroupPtr mfaSettings() const;
  // The stored user name and "Log Out".
  AmbrelPlugins::AXSettingsElementsGroupPtr loggedInSettings() const;

 private:
  std::string groupID_;
};

}  // namespace OrvantaAmbrelPlugin
