#include "orvanta/sdk/OrvantaExampleAPI.h"

#include "orvanta/sdk/OAuthLoginRequests.h"
#include "orvanta/sdk/OrvantaURLs.h"
#include "orvanta/sdk/StringExtensions.h"

namespace OrvantaSDK {

namespace {

// One login's state, held by its link callbacks. The chain is held weakly:
// the run's task holds it.
struct LoginAttempt {
  std::weak_ptr<OVSDKAPIRequestChain> chain;
  std::string username;
  std::string password;
  std::optional<std::string> oneTimePassword;
  OAuthCredentialPtr requestToken;
};

// Takes the "verifier" string out of the authorisation answer and appends the exchange. It relies
// on onRequestToken having stored the request token in the attempt, since the exchange is made
// with that same token.
void onAuthorized(const std::shared_ptr<LoginAttempt>& attempt, bool success,
                  const std::optional<OrvantaPlatform::Map>& json) {
  auto chain = attempt->chain.lock();
  if (!chain || !success || !json) return;
  const OrvantaPlatform::Value* verifier = json->find("verifier");
  if (!verifier || !verifier->isString()) return;
  // The callback is empty because no further request depends on the access-token answer.
  chain->nextRequest(
      OrvantaExampleAPI::exchangeForAccessToken(*verifier->asString(), attempt->requestToken),
      [](bool, const auto&, const auto&, const auto&, const auto&, const auto&) {});
}

void onRequestToken(const std::shared_ptr<LoginAttempt>& attempt, bool success,
                    const std::optional<std::string>& text) {
  auto chain = attempt->chain.lock();
  if (!chain || !success || !text) return;
  // The token goes into the attempt and not into a local, because onAuthorized needs it again one
  // step later.
  attempt->requestToken = OrvantaExampleAPI::parseStringForToken(*text);
  if (!attempt->requestToken) return;
  chain->nextRequest(
      OrvantaExampleAPI::authorizeUser(attempt->username, attempt->password,
                                       attempt->oneTimePassword, *attempt->requestToken),
      [attempt](bool ok, const auto&, const auto& json, const auto&, const auto&, const auto&) {
        onAuthorized(attempt, ok, json);
      });
}

}  // namespace

OVSDKAPIRequestPtr OrvantaExampleAPI::getRequestToken() {
  auto request =
      OVSDKAPIRequest::make(OrvantaURLs::OAUTH_GET_REQUEST_TOKEN(), HTTPMethod::Post, nullptr);
  if (!request || !configureRequestTokenRequest(*request)) return nullptr;
  return request;
}

OVSDKAPIRequestPtr OrvantaExampleAPI::authorizeUser(
    const std::string& username, const std::string& password,
    const std::optional<std::string>& oneTimePassword, const OAuthCredential& requestToken) {
  auto request =
      OVSDKAPIRequest::make(OrvantaURLs::OAUTH_AUTHORIZE_USER(), HTTPMethod::Post, nullptr);
  if (!request ||
      !configureAuthorizeUserRequest(*request, username, password, oneTimePassword, requestToken))
    return nullptr;
  return request;
}

OVSDKAPIRequestPtr OrvantaExampleAPI::exchangeForAccessToken(const std::string& verifier,
                                                             OAuthCredentialPtr requestToken) {
  auto request = OVSDKAPIRequest::make(OrvantaURLs::OAUTH_GET_ACCESS_TOKEN(), HTTPMethod::Post,
                                       std::move(requestToken));
  if (!request) return nullptr;
  configureAccessTokenRequest(*request, verifier);
  return request;
}

OVSDKAPIRequestChainPtr OrvantaExampleAPI::login(
    const std::string& username, const std::string& password,
    const std::optional<std::string>& oneTimePassword) {
  auto chain = OVSDKAPIRequestChain::make();
  // The chain is converted to a weak pointer here. A strong one would close a cycle, as the
  // callback given to the chain below owns the attempt. The request token starts out null until
  // the first answer is parsed.
  auto attempt = std::make_shared<LoginAttempt>(
      LoginAttempt{chain, username, password, oneTimePassword, nullptr});
  chain->nextRequest(getRequestToken(), [attempt](bool success, const auto&, const auto&,
                                                  const auto& text, const auto&, const auto&) {
    onRequestToken(attempt, success, text);
  });
  return chain;
}

OVSDKAPIRequestPtr OrvantaExampleAPI::fetchUserInfo(const std::string& username,
                                                    OAuthCredentialPtr token) {
  // makeURLFromURIParts skips an unusable key, so without this check a name such as "a b" would
  // give the address ending in "/user" instead of failing.
  if (!isUsableName(username)) return nullptr;
  return OVSDKAPIRequest::make(OrvantaURLs::makeURLFromURIParts("user", username, std::nullopt),
                               HTTPMethod::Get, std::move(token));
}

OAuthCredentialPtr OrvantaExampleAPI::parseStringForToken(std::string_view theString) {
  return parseOAuthTokenAnswer(theString);
}

}  // namespace OrvantaSDK
