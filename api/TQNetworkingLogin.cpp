#include "api/TQNetworkingLogin.h"

#include <utility>

#include "api/TQAPI.h"
#include "api/TQAPIManager.h"
#include "platform/net/URL.h"
#include "sdk/StringExtensions.h"

namespace OrvantaAPI {

using OrvantaPlatform::makeError;

namespace {

// Percent-decoding that fails on a malformed escape or on bytes that are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  auto decoded = OrvantaPlatform::percentDecode(text);
  if (!decoded || !OrvantaSDK::isValidUTF8(*decoded)) return std::nullopt;
  return decoded;
}

OrvantaPlatform::ErrorPtr loginError(long code) {
  return makeError(TQLoginErrorDomain, code);
}

// One login attempt's state, kept by the step closures until the completion ran.
struct Attempt {
  std::string username;
  std::string password;
  std::optional<std::string> mfa;
  TQNetworkingLogin::Completion completion;
  std::shared_ptr<TQAPIManagerProtocol> manager;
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
  if (response->error) return attempt->finish(response->error, nullptr, response);
  auto text = response->utf8();
  auto token = text ? TQNetworkingLogin::parseStringForToken(*text) : nullptr;
  if (!token) return attempt->finish(loginError(3), nullptr, response);
  attempt->finish(nullptr, std::move(token), response);
}

void handleAuthorizeResponse(const std::shared_ptr<Attempt>& attempt,
                             const TQAPIResponsePtr& response) {
  if (response->error) return attempt->finish(response->error, nullptr, response);
  const OrvantaPlatform::Value* verifier =
      response->json ? response->json->find("verifier") : nullptr;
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
  auto attempt = std::make_shared<Attempt>();
  attempt->username = username;
  attempt->password = password;
  attempt->mfa = mfa;
  attempt->completion = std::move(completion);
  attempt->manager = manager ? std::move(manager) : TQAPIManager::instance();
  attempt->manager->makeRequest(
      TQAPI::getRequestToken(), true,
      [attempt](const TQAPIResponsePtr& r) { handleRequestTokenResponse(attempt, r); });
}

OrvantaSDK::OAuthCredentialPtr TQNetworkingLogin::parseStringForToken(std::string_view theString) {
  std::optional<std::string> token;
  std::optional<std::string> secret;
  std::size_t start = 0;
  while (start <= theString.size()) {
    std::size_t amp = theString.find('&', start);
    if (amp == std::string_view::npos) amp = theString.size();
    const std::string_view piece = theString.substr(start, amp - start);
    start = amp + 1;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    if (key == "oauth_token") {
      token = percentDecoded(value);
    } else if (key == "oauth_token_secret") {
      secret = percentDecoded(value);
    }
  }
  if (!token || !secret || token->empty() || secret->empty()) return nullptr;
  return std::make_shared<const OrvantaSDK::OAuthCredential>(*token, *secret);
}

}  // namespace OrvantaAPI
