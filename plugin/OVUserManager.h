#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/api/TQAPIManager.h"
#include "orvanta/api/TQAPIRequest.h"
#include "orvanta/api/TQNetworkingLogin.h"
#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/plugin/API/APIResponseObject.h"
#include "orvanta/sdk/OAuthCredential.h"

namespace OrvantaAmbrelPlugin {

class OVAnalytics;

// Why the service refused a sign-in; the code is the raw value.
enum class OVLoginError {
  legacyUser = 0,
  userNotFound = 1,
  undefined = 2,
  oneTimePasswordRequired = 3,
  invalidOneTimePassword = 4,
  invalidCredentials = 5,
  invalidUser = 6,
  invalidPassword = 7,
  suspendedUser = 8,
  expiredUser = 9,
};

std::optional<OVLoginError> ovLoginErrorFromRawValue(long rawValue);

// The plug-in's access to the signed-in user: sign-in with the password
// login, the user and its root node, sign-out. Every instance behaves the
// same. The waiting calls block their thread until the service answered and
// must not run on the API manager's response queue (they fail at once there).
class OVUserManager {
 public:
  // signInRejected: the service answered that it no longer accepts the
  // stored token (401, "token_rejected"); signing in again mends it.
  enum class UserError { invalidAPIResponse, signInRejected };

  // The standard user defaults' entry holding the signed-in user's name.
  static constexpr const char* kUsernameDefaultsKey = "OVAXPluginUsername";

  // Without arguments the shared API manager and analytics are used, each
  // taken on first need.
  OVUserManager() = default;
  OVUserManager(std::shared_ptr<OrvantaAPI::TQAPIManagerProtocol> apiManager,
                std::shared_ptr<OVAnalytics> analytics);

  // The access token; on success it is in the keychain, the user name in the
  // user defaults, and the user's reference tag in the identity.
  OrvantaPlatform::Result<OrvantaSDK::OAuthCredential> login(
      const std::string& username, const std::string& password,
      const std::optional<std::string>& oneTimePassword) const;
  // The signed-in user; refresh is not consulted, every call asks the service.
  OrvantaPlatform::Result<std::shared_ptr<APIResponseUserObject>> fetchUser(bool refresh) const;
  // The URI of the user's root node.
  OrvantaPlatform::Result<std::string> fetchRootURI() const;
  // Forgets the user name, the token, the reference tag and the analytics
  // user id. Fails with OVAXPluginError logoutFailed when the user name or
  // the token cannot be removed, or the keychain cannot be read (a token may
  // remain); while the token remains, the reference tag and the analytics
  // user id stay too.
  OrvantaPlatform::Result<void> logout() const;
  // True when the keychain that holds the token cannot be read (a damaged
  // file, a service out of reach), so that a token may be stored unseen.
  static bool tokenUnreadable();

  // The steps of the calls above, on their own.
  OrvantaPlatform::Result<OrvantaSDK::OAuthCredential> handleLoginResponse(
      const OrvantaAPI::TQLoginResponse& response, const std::string& username) const;
  // "/api/v2!authuser" with the stored token and the "UserTrial" expansion;
  // nothing when the request cannot be made.
  static OrvantaAPI::TQAPIRequestPtr authUserRequest();
  static OrvantaPlatform::Result<std::shared_ptr<APIResponseUserObject>> handleAuthUserResponse(
      const OrvantaAPI::TQAPIResponsePtr& response);

 private:
  std::shared_ptr<OrvantaAPI::TQAPIManagerProtocol> apiManager() const;
  std::shared_ptr<OVAnalytics> analytics() const;

  std::shared_ptr<OrvantaAPI::TQAPIManagerProtocol> apiManager_;
  std::shared_ptr<OVAnalytics> analytics_;
};

}  // namespace OrvantaAmbrelPlugin

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaAmbrelPlugin::OVLoginError> {
  static constexpr std::string_view domain() { return "OrvantaAmbrelPlugin.OVLoginError"; }
  static long code(OrvantaAmbrelPlugin::OVLoginError e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaAmbrelPlugin::OVLoginError) { return {}; }
};

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaAmbrelPlugin::OVUserManager::UserError> {
  static constexpr std::string_view domain() {
    return "OrvantaAmbrelPlugin.OVUserManager.userError";
  }
  static long code(OrvantaAmbrelPlugin::OVUserManager::UserError e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaAmbrelPlugin::OVUserManager::UserError) {
    return {};
  }
  static std::optional<UserMessage> userMessage(const Error& error);
};
