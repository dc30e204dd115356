#pragma once

#include <string>
#include <string_view>

#include "orvanta/platform/base/Error.h"
#include "orvanta/plugin/host/AXPluginAction.h"

namespace OrvantaAmbrelPlugin {

// The error that reaches the host. Its code is the case's position; its
// description and failure reason are looked up in the string tables with the
// English text as the key.
class OVAXPluginError {
 public:
  enum class Case {
    invalidSettingValue,
    invalidActionSettings,
    invalidAction,
    invalidTaskFiles,
    unsupportedEvent,
    notLoggedIn,
    invalidLogin,
    // Some files of a publishing task did not reach the service.
    publishingFailed,
    // The sign-in could not be removed from this computer.
    logoutFailed,
    // The service no longer accepts the stored sign-in.
    signInRejected,
  };

  static constexpr std::string_view domain = "OrvantaAmbrelPlugin.OVAXPluginError";

  static OVAXPluginError invalidSettingValue(std::string setting);
  static OVAXPluginError invalidActionSettings(std::string setting,
                                               AmbrelPlugins::AXPluginActionPtr action);
  // "2 of 3 files were not published.", with reason (why the first one
  // failed) as the failure reason, and the error of the plug-in's that
  // caused it, if any, beneath it.
  static OVAXPluginError publishingFailed(unsigned long notPublished, unsigned long total,
                                          std::string reason,
                                          OrvantaPlatform::ErrorPtr cause = nullptr);
  // "Log out failed.", with reason (what stays stored) as the failure reason.
  static OVAXPluginError logoutFailed(std::string reason);
  // "Login failed.", with the cause in words as the failure reason when the
  // service could not be reached, else the usual one: the service's own
  // reasons are not passed on.
  static OVAXPluginError invalidLogin(const OrvantaPlatform::ErrorPtr& cause);
  OVAXPluginError(Case c) : case_(c) {}

  Case errorCase() const { return case_; }
  long code() const { return static_cast<long>(case_); }
  // The English texts.
  std::string description() const;
  std::string failureReason() const;

  // The host's error value, with the localized texts.
  OrvantaPlatform::ErrorPtr toError() const;
  operator OrvantaPlatform::ErrorPtr() const { return toError(); }

 private:
  Case case_;
  std::string setting_;
  AmbrelPlugins::AXPluginActionPtr action_;
  unsigned long notPublished_ = 0;
  unsigned long total_ = 0;
  std::string reason_;
  OrvantaPlatform::ErrorPtr underlying_;
};

// For a request that got no answer from the service (it could not be
// connected to, the connection broke or timed out): "the service at
// https://host could not be reached: " and why, without a closing full stop.
std::optional<std::string> serviceUnreachable(const OrvantaPlatform::Error& error);

// A user-facing text from the main bundle's string table, else the plug-in
// bundle's, else the key itself.
std::string localizedString(std::string_view key);

}  // namespace OrvantaAmbrelPlugin

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaAmbrelPlugin::OVAXPluginError::Case> {
  static constexpr std::string_view domain() {
    return OrvantaAmbrelPlugin::OVAXPluginError::domain;
  }
  static long code(OrvantaAmbrelPlugin::OVAXPluginError::Case c) { return static_cast<long>(c); }
  static std::optional<std::string> description(OrvantaAmbrelPlugin::OVAXPluginError::Case c) {
    return OrvantaAmbrelPlugin::OVAXPluginError(c).description();
  }
};
