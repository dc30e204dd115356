#include "orvanta/plugin/OVAXPluginError.h"

#include <utility>

#include "orvanta/platform/system/Bundle.h"
#include "orvanta/plugin/OVAXPlugin.h"

namespace OrvantaAmbrelPlugin {

std::string localizedString(std::string_view key) {
  std::string text = OrvantaPlatform::Bundle::main()->localizedString(key, "");
  if (text != key) return text;
  // The host's table is asked first; a plug-in bundle carries its own.
  if (auto bundle = OVAXPlugin::bundle()) return bundle->localizedString(key, "");
  return text;
}

OVAXPluginError OVAXPluginError::invalidSettingValue(std::string setting) {
  OVAXPluginError e(Case::invalidSettingValue);
  e.setting_ = std::move(setting);
  return e;
}

OVAXPluginError OVAXPluginError::invalidActionSettings(std::string setting,
                                                       AmbrelPlugins::AXPluginActionPtr action) {
  OVAXPluginError e(Case::invalidActionSettings);
  e.setting_ = std::move(setting);
  e.action_ = std::move(action);
  return e;
}

OVAXPluginError OVAXPluginError::publishingFailed(unsigned long notPublished, unsigned long total,
                                                  std::string reason) {
  OVAXPluginError e(Case::publishingFailed);
  e.notPublished_ = notPublished;
  e.total_ = total;
  e.reason_ = std::move(reason);
  return e;
}

OVAXPluginError OVAXPluginError::logoutFailed(std::string reason) {
  OVAXPluginError e(Case::logoutFailed);
  e.reason_ = std::move(reason);
  return e;
}

std::string OVAXPluginError::description() const {
  switch (case_) {
    case Case::invalidSettingValue:
      return "Invalid value for " + setting_ + ".";
    case Case::invalidActionSettings:
      return "Invalid value for " + setting_;
    case Case::invalidAction:
      return "Innvalid action.";
    case Case::invalidTaskFiles:
      return "Invalid task files.";
    case Case::unsupportedEvent:
      return "Unsupported event.";
    case Case::notLoggedIn:
      return "Not logged in.";
    case Case::invalidLogin:
      return "Login failed.";
    case Case::publishingFailed:
      return std::to_string(notPublished_) + " of " + std::to_string(total_) +
             (total_ == 1 ? " file " : " files ") + (notPublished_ == 1 ? "was" : "were") +
             " not published to Orvanta.";
    case Case::logoutFailed:
      return "Log out failed.";
  }
  return {};
}

std::string OVAXPluginError::failureReason() const {
  switch (case_) {
    case Case::invalidSettingValue:
      return "The value you provided for " + setting_ + " is not acceptable.";
    case Case::invalidActionSettings:
      return "The value supplied for " + setting_ + " is not valid for performing " +
             (action_ ? action_->displayName() : std::string()) + ".";
    case Case::invalidAction:
      return "The action cannot be performed by this plugin.";
    case Case::invalidTaskFiles:
      return "The files supplied along with the task are not valid for starting the task.";
    case Case::unsupportedEvent:
      return "The specified event type is unknown.";
    case Case::notLoggedIn:
      return "You must login to your Orvanta account in the plugin settings before you can "
             "publish your photos.";
    case Case::invalidLogin:
      return "The login attempt failed. Please try again.";
    case Case::publishingFailed:
    case Case::logoutFailed:
      return reason_;
  }
  return {};
}

OrvantaPlatform::ErrorPtr OVAXPluginError::toError() const {
  return OrvantaPlatform::makeError(std::string(domain), code(), localizedString(description()),
                                    localizedString(failureReason()));
}

}  // namespace OrvantaAmbrelPlugin
