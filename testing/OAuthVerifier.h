#pragma once

// Server-side check of OAuth 1.0a HMAC-SHA1 signatures as the service's
// clients make them: base URL as sent, query and form pairs decoded and
// re-encoded, oauth_token always present, pairs sorted as whole encoded
// strings. Replays (a nonce seen before) and stale time stamps are refused.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace OrvantaTesting {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every byte but A-Z, a-z, 0-9 and "-._~" as %XX (upper-case hex).
std::string percentEncode(std::string_view text);
// %XX becomes the byte; '+' and malformed escapes stay as they are.
std::string percentDecode(std::string_view text);
// "a=1&b&c=2" into decoded pairs; empty pieces are skipped.
Pairs parseFormPairs(std::string_view text);
// The pairs a signature covers: every "&"-piece, an empty one included (as
// an empty name with an empty value), split at its first "=" and decoded.
Pairs signedPairs(std::string_view text);
std::string formEncode(const Pairs& pairs);

std::string hmacSha1Base64(std::string_view key, std::string_view message);

// The items of an "OAuth ..." Authorization header, values percent-decoded
// (the realm is kept as written). Nothing when the header is not of that form.
std::optional<std::map<std::string, std::string>> parseOAuthHeader(std::string_view value);

struct SignedRequest {
  std::string method;
  std::string baseURL;  // scheme, host and path exactly as the client wrote them
  std::string query;    // without '?'
  std::string contentType;
  std::string body;
  // Other base URLs the client may have signed (the same one with a port
  // that its Host header leaves out).
  std::vector<std::string> otherBaseURLs;
};

// The text the client signed, over request.baseURL.
std::string signatureBaseString(const SignedRequest& request,
                                const std::map<std::string, std::string>& oauth);

class OAuthVerifier {
 public:
  struct Outcome {
    bool ok = false;
    // oauth_problem style reason when not ok: "parameter_absent",
    // "consumer_key_unknown", "signature_method_rejected", "timestamp_refused",
    // "token_rejected", "signature_invalid", "nonce_used".
    std::string problem;
    std::string token;  // the oauth_token, empty for a token-less signature
  };
  // The secret of a token the caller accepts at this point, or nothing.
  using TokenSecretLookup = std::function<std::optional<std::string>(const std::string& token)>;

  OAuthVerifier(std::string consumerKey, std::string consumerSecret, std::chrono::seconds window);

  Outcome verify(const SignedRequest& request, std::string_view authorization,
                 const TokenSecretLookup& tokenSecret,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

 private:
  std::string consumerKey_;
  std::string consumerSecret_;
  std::chrono::seconds window_;
  std::mutex mutex_;
  std::map<std::string, std::int64_t> seenNonces_;        // nonce -> its time stamp
  std::multimap<std::int64_t, std::string> nonceExpiry_;  // the same, by time stamp
};

}  // namespace OrvantaTesting
