#include "orvanta/plugin/OVUserIdentitySettingsProvider.h"

#include <memory>

#include "orvanta/platform/data/UUID.h"
#include "orvanta/platform/storage/UserDefaults.h"
#include "orvanta/plugin/OVUserManager.h"

namespace OrvantaAmbrelPlugin {

using namespace AmbrelPlugins;

namespace {

// Indexed by the enumerator's value, so the order must match SettingsItem: loginButton is 3 and
// entry 3 is "loginButton". Reordering one side alone would give items the wrong identifiers.
constexpr std::array<std::string_view, 7> kItemIdentifiers = {
    "usernameTextField", "passwordTextField", "mfaTextField",    "loginButton",
    "logoutButton",      "helpButton",        "currentUserLabel"};

std::string id(SettingsItem item) {
  return std::string(rawValue(item));
}

AXSettingsElementsGroupPtr group(const std::string& groupID,
                                 std::vector<AXSettingsElementPtr> elements) {
  return std::make_shared<AXSettingsElementsGroup>(groupID, "General", std::move(elements));
}

}  // namespace

std::string_view rawValue(SettingsItem item) {
  return kItemIdentifiers[static_cast<std::size_t>(item)];
}

// Linear search with an exact, case-sensitive match; the index found is the enumerator.
// "helpButton" matches at 5 and gives SettingsItem::helpButton, while an unknown or empty
// identifier gives nullopt.
std::optional<SettingsItem> settingsItemFromRawValue(std::string_view identifier) {
  for (std::size_t i = 0; i < kItemIdentifiers.size(); ++i)
    if (kItemIdentifiers[i] == identifier) return static_cast<SettingsItem>(i);
  return std::nullopt;
}

OVUserIdentitySettingsProvider::OVUserIdentitySettingsProvider(
    const OrvantaPlatform::Bundle* bundle) {
  // A null bundle and a bundle without an identifier end up with the same fallback prefix.
  std::optional<std::string> identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
  groupID_ = identifier.value_or("OVAXPlugin") + ".generalSettingsGroup";
}

AXSettingsElementsGroupPtr OVUserIdentitySettingsProvider::loggedOutSettings() const {
  return group(
      groupID_,
      {std::make_shared<AXSettingsTextItem>(id(SettingsItem::usernameTextField), "Username"),
       std::make_shared<AXSettingsTextItem>(id(SettingsItem::passwordTextField), "Password", true),
       std::make_shared<AXSettingsButtonItem>(id(SettingsItem::loginButton), "Login",
                                              OrvantaPlatform::makeUUIDString())});
}

// The button reuses the loginButton identifier from the signed-out group, so the identifier alone
// does not tell a handler which of the two steps was pressed.
AXSettingsElementsGroupPtr OVUserIdentitySettingsProvider::mfaSettings() const {
  return group(groupID_,
               {std::make_shared<AXSettingsTextItem>(id(SettingsItem::mfaTextField),
                                                     "Multi-Factor Code", false),
                std::make_shared<AXSettingsButtonItem>(id(SettingsItem::loginButton), "Login",
                                                       OrvantaPlatform::makeUUIDString()),
                std::make_shared<AXSettingsButtonItem>(id(SettingsItem::helpButton), "Get Help",
                                                       OrvantaPlatform::makeUUIDString())});
}

AXSettingsElementsGroupPtr OVUserIdentitySettingsProvider::loggedInSettings() const {
  // Read again on every call, so the label follows the name last stored by a login. A missing
  // entry is passed on as nullopt.
  std::optional<std::string> username =
      OrvantaPlatform::UserDefaults::standard()->string(OVUserManager::kUsernameDefaultsKey);
  return group(groupID_, {std::make_shared<AXSettingsLabelItem>(id(SettingsItem::currentUserLabel),
                                                                "Username", username),
                          std::make_shared<AXSettingsButtonItem>(id(SettingsItem::logoutButton),
                                                                 "Log Out", std::nullopt)});
}

}  // namespace OrvantaAmbrelPlugin
