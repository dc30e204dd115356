#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvanta/sdk/OAuthCredential.h"
#include "orvanta/sdk/OVSDKAPIRequest.h"
#include "orvanta/sdk/OVSDKAPIRequestChain.h"

namespace OrvantaSDK {

// A sample of the OAuth 1.0a password login built as a request chain for
// OVSDKAPIManager. Every factory needs a client credential and gives nothing
// without one.
class OrvantaExampleAPI {
 public:
  OrvantaExampleAPI() = delete;

  static OVSDKAPIRequestPtr getRequestToken();
  static OVSDKAPIRequestPtr authorizeUser(const std::string& username, const std::string& password,
                                          const std::optional<std::string>& oneTimePassword,
                                          const OAuthCredential& requestToken);
  static OVSDKAPIRequestPtr exchangeForAccessToken(const std::string& verifier,
                                                   OAuthCredentialPtr requestToken);
  // An unstarted chain: the request token, then (when its answer holds one)
  // the authorisation, then (when that answer holds a "verifier" string) the
  // access token. A step that fails or answers unexpectedly appends nothing,
  // so the final handler receives that step's answer; after a full run it
  // receives the access-token answer (read it with parseStringForToken).
  static OVSDKAPIRequestChainPtr login(const std::string& username, const std::string& password,
                                       const std::optional<std::string>& oneTimePassword);
  // GET of the user, the name as one percent-encoded path segment; nothing
  // for a name that is empty or holds white space.
  static OVSDKAPIRequestPtr fetchUserInfo(const std::string& username, OAuthCredentialPtr token);

  static OAuthCredentialPtr parseStringForToken(std::string_view theString);
};

}  // namespace OrvantaSDK
