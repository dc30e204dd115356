/*
 * Fills in the three requests of a password login and reads token pairs from form-encoded answers.
 * The steps depend on each other: the request token must be parsed before the user can be
 * authorised with its key, and the access token request needs a verifier. Signing and sending
 * happen elsewhere; the functions here only set up the request they are given.
 */
#include "orvanta/sdk/OAuthLoginRequests.h"

#include "orvanta/platform/net/URL.h"
#include "orvanta/sdk/StringExtensions.h"

namespace OrvantaSDK {

using OrvantaPlatform::Value;

namespace {

// Percent-decoding that fails on a malformed escape or on bytes that are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  // The UTF-8 check has to follow the decoding, since plain ASCII text can decode to invalid
  // bytes, as "%FF" does.
  auto decoded = OrvantaPlatform::percentDecode(text);
  if (!decoded || !isValidUTF8(*decoded)) return std::nullopt;
  return decoded;
}

}  // namespace

bool configureRequestTokenRequest(OVSDKAPIRequest& request) {
  const auto& client = request.credentials();
  // Returns before any setter runs, so a refused request is left as it was.
  if (!client) return false;
  request.setContentType(MIMEType::formURLEncoded);
  request.setAcceptType(MIMEType::formURLEncoded);
  (void)request.setBodyParameter("oauth_callback", Value("oob"));
  (void)request.setHeaderParameter("APIKey", client->key());
  request.setRequireAuthorizationHeader(true);
  request.setResponseOptions(OVSDKAPIRequestResponseOptions::UTF8);
  return true;
}

bool configureAuthorizeUserRequest(OVSDKAPIRequest& request, const std::string& username,
                                   const std::string& password,
                                   const std::optional<std::string>& oneTimePassword,
                                   const OAuthCredential& requestToken) {
  const auto& client = request.credentials();
  if (!client) return false;
  request.setContentType(MIMEType::formURLEncoded);
  request.setAcceptType(MIMEType::json);
  (void)request.setBodyParameter("Password", Value(password));
  (void)request.setBodyParameter("Email", Value(username));
  (void)request.setBodyParameter("Access", Value("Full"));
  (void)request.setBodyParameter("Permissions", Value("Modify"));
  (void)request.setBodyParameter("oauth_token", Value(requestToken.key()));
  // An empty code counts as absent, so the field is left out rather than sent blank.
  if (oneTimePassword && !oneTimePassword->empty())
    (void)request.setBodyParameter("OTPCode", Value(*oneTimePassword));
  (void)request.setHeaderParameter("APIKey", client->key());
  request.setResponseOptions(OVSDKAPIRequestResponseOptions::JSON);
  return true;
}

// Reads no client credential, so unlike the other two it has no such failure to report.
void configureAccessTokenRequest(OVSDKAPIRequest& request, const std::string& verifier) {
  request.setContentType(MIMEType::formURLEncoded);
  request.setAcceptType(MIMEType::formURLEncoded);
  (void)request.addParameter(OVSDKAPIParameter("oauth_verifier", URLEncoded(verifier)));
}

OAuthCredentialPtr parseOAuthTokenAnswer(std::string_view text) {
  std::optional<std::string> token;
  std::optional<std::string> secret;
  std::size_t start = 0;
  // The last piece moves start to size + 1, which ends the loop. With "a=1&" the second round sees
  // start at 4, equal to the size, and takes an empty piece, which is skipped for want of "=".
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view piece = text.substr(start, amp - start);
    start = amp + 1;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    // Compared as received: only values are percent-decoded, so an escaped key name does not
    // match.
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    if (key == "oauth_token") {
      // A failed decode clears what an earlier pair had set, so "oauth_token=a&oauth_token=%FF"
      // ends without a token.
      token = percentDecoded(value);
    } else if (key == "oauth_token_secret") {
      secret = percentDecoded(value);
    }
  }
  if (!token || !secret || token->empty() || secret->empty()) return nullptr;
  return std::make_shared<const OAuthCredential>(*token, *secret);
}

}  // namespace OrvantaSDK
