#pragma once

// The password login (TQNetworkingLogin), its outcome and its error codes.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/sdk/OAuthCredential.h"

namespace OrvantaAPI {

class TQAPIManagerProtocol;

inline constexpr const char* TQLoginErrorDomain = "TQLoginErrorDomain";

// The codes of TQLoginErrorDomain are plain numbers: 1, no readable request
// token; 2, no verifier in the authorisation answer; 3, no readable access
// token.
struct TQLoginErrorCode {};

// The outcome of one password login.
struct TQLoginResponse {
  // A request's TQError or a TQLoginErrorDomain error; null on success.
  OrvantaPlatform::ErrorPtr error;
  // The access token; present exactly when the login succeeded.
  OrvantaSDK::OAuthCredentialPtr authenticatedCredentials;
  // The JSON object of the last answer received, whatever the outcome.
  std::optional<OrvantaPlatform::Map> json;
};

// The password login that the API layer adds to the process identity: a
// request token, its authorisation with the user's name, password and
// optional one-time code, and the exchange for an access token. It stores
// nothing; keeping the token is the caller's business.
class TQNetworkingLogin {
 public:
  using Completion = std::function<void(const TQLoginResponse&)>;

  TQNetworkingLogin() = delete;

  // Returns at once; completion runs exactly once, on the manager's response
  // queue. Each step is submitted with priority; nothing blocks. Without a
  // manager the shared one is used.
  static void login(const std::string& username, const std::string& password,
                    const std::optional<std::string>& mfa, Completion completion,
                    std::shared_ptr<TQAPIManagerProtocol> manager = nullptr);

  // The "oauth_token" and "oauth_token_secret" pair of a form-encoded answer,
  // each value percent-decoded. Each pair is split at its first "=", so a
  // value may hold "="; a later pair of a key replaces an earlier one. Nothing
  // when either is missing, empty or not decodable.
  static OrvantaSDK::OAuthCredentialPtr parseStringForToken(std::string_view theString);
};

}  // namespace OrvantaAPI
