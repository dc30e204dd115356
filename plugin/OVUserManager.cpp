#include "orvanta/plugin/OVUserManager.h"

#include <atomic>
#include <future>
#include <utility>

#include "orvanta/foundation/core/Logger.h"
#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/foundation/core/TQSystemUtils.h"
#include "orvanta/platform/storage/Keychain.h"
#include "orvanta/platform/storage/UserDefaults.h"
#include "orvanta/plugin/OVAXPluginError.h"
#include "orvanta/plugin/OVAnalytics.h"
#include "orvanta/plugin/OVConsole.h"
#include "orvanta/sdk/OVSDKAPIComponent.h"
#include "orvanta/sdk/OrvantaURLs.h"

namespace OrvantaAmbrelPlugin {

using OrvantaAPI::TQAPIResponsePtr;
using OrvantaCore::DefaultLogs;
using OrvantaCore::TQNetworking;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Result;
using OrvantaPlatform::toError;
using OrvantaSDK::OAuthCredential;

namespace {

ErrorPtr invalidAPIResponse() {
  return toError(OVUserManager::UserError::invalidAPIResponse);
}

// Set when the waiting call would block the thread that runs every API
// completion, its own answer included.
ErrorPtr waitRefusedOnResponseQueue() {
  // Carries the domain and code of invalidAPIResponse, with its own text to tell the two apart.
  return OrvantaPlatform::makeError(
      std::string(OrvantaPlatform::ErrorTraits<OVUserManager::UserError>::domain()),
      static_cast<long>(OVUserManager::UserError::invalidAPIResponse),
      "A waiting service call was made on the API response queue.");
}

// Hands a waiting caller its outcome once; a second answer is dropped.
template <class T>
class Settlement {
 public:
  // Call this once, since a promise hands out its future a single time and throws on a second
  // request.
  std::future<T> future() { return promise_.get_future(); }
  void settle(T value) {
    // The exchange is atomic, so of two racing callers just one sees false and sets the value.
    // Without it, a second set_value would throw inside the response callback.
    if (!settled_.exchange(true)) promise_.set_value(std::move(value));
  }

 private:
  std::atomic<bool> settled_{false};
  std::promise<T> promise_;
};

// The service's refusal of the token the request was signed with.
bool signInRejected(const OrvantaAPI::TQAPIResponse& response) {
  const OrvantaPlatform::Value* problem = response.json ? response.json->find("Problem") : nullptr;
  return response.httpResponse && response.httpResponse->statusCode() == 401 && problem &&
         problem->asString() && *problem->asString() == "token_rejected";
}

// A null user or one without a tag clears both places, so a tag from an earlier user does not
// linger. logout clears the same pair.
void recordRefTag(const std::shared_ptr<APIResponseUserObject>& user,
                  const std::shared_ptr<OVAnalytics>& analytics) {
  std::optional<std::string> tag = user ? user->refTag() : std::nullopt;
  TQNetworking::setAuthUserRefTag(tag);
  if (analytics) analytics->setSubjectUserId(tag);
}

}  // namespace

std::optional<OVLoginError> ovLoginErrorFromRawValue(long rawValue) {
  // The bounds are the first and last enumerators, so a new error code needs the upper one raised.
  // For example, 3 gives oneTimePasswordRequired, while -1 and 10 give nullopt.
  if (rawValue < 0 || rawValue > 9) return std::nullopt;
  return static_cast<OVLoginError>(rawValue);
}

OVUserManager::OVUserManager(std::shared_ptr<OrvantaAPI::TQAPIManagerProtocol> apiManager,
                             std::shared_ptr<OVAnalytics> analytics)
    : apiManager_(std::move(apiManager)), analytics_(std::move(analytics)) {}

// The shared instance is not kept in apiManager_; a manager built without arguments looks it up on
// each call.
std::shared_ptr<OrvantaAPI::TQAPIManagerProtocol> OVUserManager::apiManager() const {
  if (apiManager_) return apiManager_;
  return OrvantaAPI::TQAPIManager::instance();
}

std::shared_ptr<OVAnalytics> OVUserManager::analytics() const {
  if (analytics_) return analytics_;
  return OVAnalytics::shared();
}

Result<OAuthCredential> OVUserManager::login(
    const std::string& username, const std::string& password,
    const std::optional<std::string>& oneTimePassword) const {
  // Held in a local so that the queue check and the request use the same manager.
  auto manager = apiManager();
  if (manager->isResponseQueueCurrent()) return waitRefusedOnResponseQueue();
  analytics()->trackLogin(username, OVAnalytics::LoginAction::start);

  // Shared with the callback, so the promise stays alive for as long as either side needs it.
  auto outcome = std::make_shared<Settlement<Result<OAuthCredential>>>();
  auto future = outcome->future();
  // The callback works on a copy, which shares the API manager and analytics, and so does not
  // depend on this object's lifetime.
  OVUserManager self = *this;
  OrvantaAPI::TQNetworkingLogin::login(
      username, password, oneTimePassword,
      [self, username, outcome](const OrvantaAPI::TQLoginResponse& response) {
        outcome->settle(self.handleLoginResponse(response, username));
      },
      manager);
  Result<OAuthCredential> credential = future.get();
  if (!credential.ok()) return credential;

  // Credentials alone are not enough: login also fails when the user cannot be fetched, and the
  // reference tag is recorded only after that fetch.
  auto user = fetchUser(true);
  if (!user.ok()) return user.error();
  recordRefTag(*user, analytics());
  return credential;
}

Result<OAuthCredential> OVUserManager::handleLoginResponse(
    const OrvantaAPI::TQLoginResponse& response, const std::string& username) const {
  // Credentials win over anything else in the response. The problem text comes next, then the
  // transport error, so a specific refusal is reported even when the response also carries a
  // general error.
  if (response.authenticatedCredentials) {
    const OAuthCredential& credentials = *response.authenticatedCredentials;
    TQNetworking::setToken(credentials);
    OrvantaPlatform::UserDefaults::standard()->set(kUsernameDefaultsKey, username);
    analytics()->trackLogin(username, OVAnalytics::LoginAction::complete);
    return credentials;
  }
  const OrvantaPlatform::Value* problem = response.json ? response.json->find("problem") : nullptr;
  // A "problem" that is missing or not a string falls through to the checks on response.error.
  if (problem && problem->asString()) {
    const std::string& text = *problem->asString();
    if (text == "need_otp") return toError(OVLoginError::oneTimePasswordRequired);
    if (text == "invalid_otp") return toError(OVLoginError::invalidOneTimePassword);
    // The detail narrows the refusal: "invalid" with "invalid_password" gives invalidPassword,
    // while a missing, non-string or unknown detail gives invalidCredentials.
    if (text == "invalid") {
      const OrvantaPlatform::Value* detail = response.json->find("problem_detail");
      const std::string* detailText = detail ? detail->asString() : nullptr;
      if (detailText && *detailText == "invalid_user") return toError(OVLoginError::invalidUser);
      if (detailText && *detailText == "invalid_password")
        return toError(OVLoginError::invalidPassword);
      return toError(OVLoginError::invalidCredentials);
    }
    OrvantaCore::log().error(DefaultLogs::global, "unknown auth issue: %@", text);
    return toError(OVLoginError::undefined);
  }
  if (response.error) {
    OrvantaCore::log().error(DefaultLogs::global, "login request failed: %@", response.error);
    return response.error;
  }
  OrvantaCore::log().error(DefaultLogs::global, "login request failed: unknown reason");
  return invalidAPIResponse();
}

OrvantaAPI::TQAPIRequestPtr OVUserManager::authUserRequest() {
  // The credential is read when the request is built, so a request must be made after the token it
  // should use has been stored.
  auto request = OrvantaAPI::TQAPIRequest::make(
      OrvantaSDK::OrvantaURLs::API_URL() + "/api/v2!authuser", OrvantaSDK::HTTPMethod::Get,
      TQNetworking::tokenCredential(), true, std::nullopt);
  if (!request) return nullptr;
  request->setEnableInlineExpansion(true);
  auto expansion = OrvantaSDK::OVSDKAPIExpansion::make("UserTrial");
  // A request that cannot carry the expansion is dropped altogether instead of being sent without
  // it.
  if (!expansion || !request->addExpansion(expansion)) return nullptr;
  return request;
}

Result<std::shared_ptr<APIResponseUserObject>> OVUserManager::handleAuthUserResponse(
    const TQAPIResponsePtr& response) {
  if (response && response->json && !response->error) {
    const OrvantaPlatform::Value* userJSON = valueAtKeyPath(*response->json, "Response.User");
    std::shared_ptr<APIResponseUserObject> user =
        userJSON && userJSON->asMap() ? APIResponseUserObject::create(*userJSON->asMap()) : nullptr;
    if (user) {
      consoleLine("Fetched user: " +
                  (user->username() ? *user->username() : std::string("(no user name)")));
      return user;
    }
    consoleLine("fetchAuthorizedUser: unexpected data: " +
                OrvantaPlatform::Value(*response->json).toJSON());
    if (signInRejected(*response)) return toError(UserError::signInRejected);
    return invalidAPIResponse();
  }
  if (response && response->error) {
    consoleLine("unexpected failure at attempt to fetch authorized user: " +
                response->error->debugDescription());
    return ErrorPtr(response->error);
  }
  return invalidAPIResponse();
}

Result<std::shared_ptr<APIResponseUserObject>> OVUserManager::fetchUser(bool /*refresh*/) const {
  auto manager = apiManager();
  if (manager->isResponseQueueCurrent()) return waitRefusedOnResponseQueue();
  auto outcome = std::make_shared<Settlement<Result<std::shared_ptr<APIResponseUserObject>>>>();
  auto future = outcome->future();
  // The handler is static, so the callback captures only the outcome and not this manager.
  manager->makeRequest(authUserRequest(), true, [outcome](const TQAPIResponsePtr& response) {
    outcome->settle(handleAuthUserResponse(response));
  });
  return future.get();
}

Result<std::string> OVUserManager::fetchRootURI() const {
  auto user = fetchUser(true);
  if (!user.ok()) return user.error();
  // Dereferencing is fine here because a successful fetch holds a non-null user. An absent or
  // empty URI counts as an unusable answer.
  const auto& root = (*user)->rootUri();
  if (!root || root->empty()) return invalidAPIResponse();
  consoleLine("Fetched user root URI: " + *root);
  return *root;
}

Result<void> OVUserManager::logout() const {
  auto defaults = OrvantaPlatform::UserDefaults::standard();
  auto nameRemoved = defaults->remove(kUsernameDefaultsKey);
  TQNetworking::setToken(std::nullopt);
  const bool unreadable = tokenUnreadable();
  const bool tokenRemains = unreadable || TQNetworking::token().has_value();
  if (!tokenRemains) {
    TQNetworking::setAuthUserRefTag(std::nullopt);
    analytics()->setSubjectUserId(std::nullopt);
  }
  if (nameRemoved.ok() && !tokenRemains) return {};

  const std::string keychain = OrvantaPlatform::Keychain::location();
  std::string reason;
  if (unreadable) {
    const auto backend = OrvantaPlatform::Keychain::backend();
    reason = "The sign-in could not be removed from " + keychain + ", which cannot be read: " +
             (backend && backend->name() == "file" ? "move it aside to finish signing out. "
                                                   : "make it reachable, then log out again. ");
  } else if (tokenRemains) {
    reason = "The sign-in could not be removed from " + keychain + ", so you are still signed in. ";
  }
  if (!nameRemoved.ok())
    reason += "The user name could not be removed from " + defaults->filePath().string() + " (" +
              nameRemoved.error()->localizedDescription() + "). ";
  if (!unreadable || !nameRemoved.ok())
    reason += "Make room on the disk or make these files writable, then log out again.";
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  return OVAXPluginError::logoutFailed(std::move(reason)).toError();
}

bool OVUserManager::tokenUnreadable() {
  OrvantaPlatform::KeychainQuery query;
  query.service = OrvantaCore::TQSystemUtils::mainBundleIdentifier();
  return OrvantaPlatform::Keychain::copyMatching(query).status ==
         OrvantaPlatform::KeychainStatus::kNotAvailable;
}

}  // namespace OrvantaAmbrelPlugin

std::optional<OrvantaPlatform::UserMessage> OrvantaPlatform::ErrorTraits<
    OrvantaAmbrelPlugin::OVUserManager::UserError>::userMessage(const Error& error) {
  if (isError(error, OrvantaAmbrelPlugin::OVUserManager::UserError::invalidAPIResponse)) {
    return UserMessage{"the service's answer could not be used"};
  }
  if (isError(error, OrvantaAmbrelPlugin::OVUserManager::UserError::signInRejected)) {
    return UserMessage{"the service no longer accepts the stored sign-in"};
  }
  return std::nullopt;
}
