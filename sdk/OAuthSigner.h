#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/net/URLRequest.h"
#include "orvanta/sdk/OAuthCredential.h"

namespace OrvantaSDK {

enum class HeaderField { authorization, contentType };
std::string_view rawValue(HeaderField field);
std::optional<HeaderField> headerFieldFromRawValue(std::string_view text);

// Sets (nothing removes) or reads the field that field names.
void setValue(OrvantaPlatform::URLRequest& request, std::optional<std::string> value,
              HeaderField field);
std::optional<std::string> value(const OrvantaPlatform::URLRequest& request, HeaderField field);

// OAuth 1.0a HMAC-SHA1 signing in the "Authorization" header, as the service
// verifies it: the base URL exactly as the request's URL writes it, the
// encoded "name=value" texts sorted as whole strings, and an "oauth_token"
// parameter that is always present (empty without a token). The query and a
// form body ("Content-Type" exactly application/x-www-form-urlencoded) are
// covered. Each signing draws a fresh nonce and time stamp.
class OAuthSigner {
 public:
  using NonceSource = std::function<std::string()>;
  // Seconds since 1970.
  using Clock = std::function<std::int64_t()>;

  // A random UUID nonce and the system clock.
  OAuthSigner();
  OAuthSigner(NonceSource nonce, Clock clock);

  // Leaves the request unsigned when there is no client credential (logged),
  // no URL, or a realm holding CR, LF or NUL (logged).
  void sign(OrvantaPlatform::URLRequest& request, const OAuthCredentialPtr& token,
            const std::optional<std::string>& realm = std::nullopt) const;

  // An upper-case random UUID (version 4) in its 36-character form.
  static std::string randomNonce();

 private:
  NonceSource nonce_;
  Clock clock_;
};

// Signs with a default signer.
void sign(OrvantaPlatform::URLRequest& request, const OAuthCredentialPtr& token,
          const std::optional<std::string>& realm = std::nullopt);

}  // namespace OrvantaSDK
