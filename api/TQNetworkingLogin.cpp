#include "orvanta/api/TQNetworkingLogin.h"

#include <utility>

#include "orvanta/api/TQAPI.h"
#include "orvanta/api/TQAPIManager.h"
#include "orvanta/sdk/OAuthLoginRequests.h"

namespace OrvantaAPI {

using OrvantaPlatform::makeError;

namespace {

OrvantaPlatform::ErrorPtr loginError(long code) {
  return makeError(TQLoginErrorDomain, code);
}

// One login attempt's state, kept by the step closures until the completion ran.
struct Attempt {
  std::string username;
  std::string password;
  std::optional<std::string> mfa;
  TQNetworkingLogin::Completion completion;
  // Resolved once in login, so all three requests go through the same manager.
  std::shared_ptr<TQAPIManagerProtocol> manager;
  // Null until the first answer has been parsed; the two later steps rely on it being set.
  OrvantaSDK::OAuthCredentialPtr requestToken;

  void finish(OrvantaPlatform::ErrorPtr error, OrvantaSDK::OAuthCredentialPtr credentials,
              const TQAPIResponsePtr& response) {
    TQLoginResponse out{std::move(error), std::move(credentials),
                        response ? response->json : std::nullopt};
    if (completion) completion(out);
  }
};

void handleAccessTokenResponse(const std::shared_ptr<Attempt>& attempt,
                               const TQAPIResponsePtr& response) {
  // A request's own error is passed on unchanged. The login codes 1 to 3 therefore mean that the
  // request itself reported no error but its answer could not be used.
  if (response->error) return attempt->finish(response->error, nullptr, response);
  auto text = response->utf8();
  auto token = text ? TQNetworkingLogin::parseStringForToken(*text) : nullptr;
  // A body that is not readable as text and a text without a usable token both end here.
  if (!token) return attempt->finish(loginError(3), nullptr, response);
  attempt->finish(nullptr, std::move(token), response);
}

void handleAuthorizeResponse(const std::shared_ptr<Attempt>& attempt,
                             const TQAPIResponsePtr& response) {
  if (response->error) return attempt->finish(response->error, nullptr, response);
  const OrvantaPlatform::Value* verifier =
      response->json ? response->json->find("verifier") : nullptr;
  // An answer without JSON, a missing verifier and one that is not a string share code 2. The type
  // check must come before the string is dereferenced below.
  if (!verifier || !verifier->isString()) {
    return attempt->finish(loginError(2), nullptr, response);
  }
  attempt->manager->makeRequest(
      TQAPI::exchangeForAccessToken(*verifier->asString(), attempt->requestToken), true,
      [attempt](const TQAPIResponsePtr& r) { handleAccessTokenResponse(attempt, r); });
}

void handleRequestTokenResponse(const std::shared_ptr<Attempt>& attempt,
                                const TQAPIResponsePtr& response) {
  if (response->error) return attempt->finish(response->error, nullptr, response);
  auto text = response->utf8();
  // Kept in the attempt rather than in a local because it is needed twice: to authorise the user
  // now, and for the exchange once the verifier has arrived.
  attempt->requestToken = text ? TQNetworkingLogin::parseStringForToken(*text) : nullptr;
  if (!attempt->requestToken) return attempt->finish(loginError(1), nullptr, response);
  attempt->manager->makeRequest(
      TQAPI::authorizeUser(attempt->username, attempt->password, attempt->mfa,
                           *attempt->requestToken),
      true, [attempt](const TQAPIResponsePtr& r) { handleAuthorizeResponse(attempt, r); });
}

}  // namespace

void TQNetworkingLogin::login(const std::string& username, const std::string& password,
                              const std::optional<std::string>& mfa, Completion completion,
                              std::shared_ptr<TQAPIManagerProtocol> manager) {
  // The name, password and code are copied because login returns before the second request, which
  // needs them, is built.
  auto attempt = std::make_shared<Attempt>();
  attempt->username = username;
  attempt->password = password;
  attempt->mfa = mfa;
  attempt->completion = std::move(completion);
  attempt->manager = TQAPIManager::orShared(std::move(manager));
  attempt->manager->makeRequest(
      TQAPI::getRequestToken(), true,
      [attempt](const TQAPIResponsePtr& r) { handleRequestTokenResponse(attempt, r); });
}

OrvantaSDK::OAuthCredentialPtr TQNetworkingLogin::parseStringForToken(std::string_view theString) {
  return OrvantaSDK::parseOAuthTokenAnswer(theString);
}

}  // namespace OrvantaAPI
