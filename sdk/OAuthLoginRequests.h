#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvanta/sdk/OAuthCredential.h"
#include "orvanta/sdk/OVSDKAPIRequest.h"

namespace OrvantaSDK {

// The settings of the password login's three requests (request token,
// authorisation, access token), shared by every login built on the SDK. Each
// takes a request already made for its endpoint.

// Form in, form out, "oauth_callback" = "oob", "APIKey" from the request's
// client credential, signed with an empty token, UTF-8 text back. False
// without a client credential.
bool configureRequestTokenRequest(OVSDKAPIRequest& request);
// Form in, JSON out, the user's name and password, full access with modify
// permission, the request token's key, "OTPCode" only for a one-time password
// that is present and not empty; not signed. False without a client
// credential.
bool configureAuthorizeUserRequest(OVSDKAPIRequest& request, const std::string& username,
                                   const std::string& password,
                                   const std::optional<std::string>& oneTimePassword,
                                   const OAuthCredential& requestToken);
// Form in, form out, "oauth_verifier" in the query, percent-encoded so that
// the service's verifier cannot add parameters of its own.
void configureAccessTokenRequest(OVSDKAPIRequest& request, const std::string& verifier);

// The "oauth_token" and "oauth_token_secret" pair of a form-encoded answer,
// each value percent-decoded. Each pair is split at its first "=", so a value
// may hold "="; a pair without "=" is skipped; a later pair of a key replaces
// an earlier one. Nothing when either is missing, empty or not decodable to
// UTF-8.
OAuthCredentialPtr parseOAuthTokenAnswer(std::string_view text);

}  // namespace OrvantaSDK
