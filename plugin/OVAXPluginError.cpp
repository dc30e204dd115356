#include "orvanta/plugin/OVAXPluginError.h"

#include <cctype>
#include <utility>

#include "orvanta/api/TQError.h"
#include "orvanta/platform/net/URL.h"
#include "orvanta/platform/system/Bundle.h"
#include "orvanta/plugin/OVAXPlugin.h"

namespace OrvantaAmbrelPlugin {

std::string localizedString(std::string_view key) {
  std::string text = OrvantaPlatform::Bundle::main()->localizedString(key, "");
  // A lookup that gives back the key counts as a miss, so a host entry whose translation equals
  // the key also goes on to the plug-in's bundle.
  if (text != key) return text;
  // The host's table is asked first; a plug-in bundle carries its own.
  if (auto bundle = OVAXPlugin::bundle()) return bundle->localizedString(key, "");
  // Without a plug-in bundle, text still equals key here, so the caller gets its own wording back.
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
                                                  std::string reason,
                                                  OrvantaPlatform::ErrorPtr cause) {
  OVAXPluginError e(Case::publishingFailed);
  e.notPublished_ = notPublished;
  e.total_ = total;
  e.reason_ = std::move(reason);
  e.underlying_ = std::move(cause);
  return e;
}

OVAXPluginError OVAXPluginError::logoutFailed(std::string reason) {
  OVAXPluginError e(Case::logoutFailed);
  e.reason_ = std::move(reason);
  return e;
}

OVAXPluginError OVAXPluginError::invalidLogin(const OrvantaPlatform::ErrorPtr& cause) {
  OVAXPluginError e(Case::invalidLogin);
  if (auto unreachable = cause ? serviceUnreachable(*cause) : std::nullopt) {
    unreachable->front() = static_cast<char>(std::toupper(unreachable->front()));
    e.reason_ = *unreachable + ".";
  }
  return e;
}

std::optional<std::string> serviceUnreachable(const OrvantaPlatform::Error& error) {
  namespace U = OrvantaPlatform::URLError;
  // The API layer keeps the transport's user info, not its code.
  const bool transport =
      OrvantaPlatform::isError(error, OrvantaAPI::TQAPIErrorType::sessionError) ||
      (error.domain == OrvantaPlatform::Error::kURLErrorDomain &&
       (error.code == U::kCannotFindHost || error.code == U::kCannotConnectToHost ||
        error.code == U::kTimedOut || error.code == U::kNetworkConnectionLost ||
        error.code == U::kSecureConnectionFailed || error.code == U::kServerCertificateUntrusted));
  auto failing = error.userInfo.find("NSErrorFailingURLStringKey");
  if (!transport || failing == error.userInfo.end()) return std::nullopt;
  auto url = OrvantaPlatform::URL::parse(failing->second);
  if (!url || !url->host()) return std::nullopt;
  std::string address = url->scheme() + "://" + *url->host();
  if (auto port = url->port()) address += ":" + std::to_string(*port);
  std::string why = error.localizedDescription();
  while (!why.empty() && why.back() == '.') why.pop_back();
  return "the service at " + address + " could not be reached: " + why;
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
    case Case::signInRejected:
      return "The sign-in is no longer valid.";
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
      if (!reason_.empty()) return reason_;
      return "The login attempt failed. Please try again.";
    case Case::publishingFailed:
    case Case::logoutFailed:
      return reason_;
    case Case::signInRejected:
      return "The service no longer accepts it; log out and log in again.";
  }
  return {};
}

OrvantaPlatform::ErrorPtr OVAXPluginError::toError() const {
  return OrvantaPlatform::makeError(std::string(domain), code(), localizedString(description()),
                                    localizedString(failureReason()), {}, underlying_);
}

}  // namespace OrvantaAmbrelPlugin
