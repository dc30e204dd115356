/*
 * Signs a URL request with OAuth 1.0a and HMAC-SHA1 by setting its Authorization header. The
 * query, an ASCII form body and the OAuth values become one sorted parameter string, which is
 * hashed together with the method and base URL under the client's and the token's secrets. The
 * client credential is the process-wide one, while nonce and clock belong to the signer. URL,
 * method, content type and body must be final before signing, since a later change to what was
 * signed no longer matches the signature. The early returns leave the request unsigned.
 */
#include "orvanta/sdk/OAuthSigner.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "orvanta/platform/data/UUID.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/sdk/DataExtensions.h"
#include "orvanta/sdk/StringExtensions.h"

namespace OrvantaSDK {

using OrvantaPlatform::Data;
using OrvantaPlatform::SystemLog;
using OrvantaPlatform::URLRequest;

// Whatever is not authorization maps to Content-Type, so a further field needs a branch of its own
// here and in headerFieldFromRawValue.
std::string_view rawValue(HeaderField field) {
  return field == HeaderField::authorization ? "Authorization" : "Content-Type";
}

// The match is exact, so "content-type" in lower case gives nothing.
std::optional<HeaderField> headerFieldFromRawValue(std::string_view text) {
  if (text == "Authorization") return HeaderField::authorization;
  if (text == "Content-Type") return HeaderField::contentType;
  return std::nullopt;
}

void setValue(URLRequest& request, std::optional<std::string> value, HeaderField field) {
  request.setValue(std::move(value), rawValue(field));
}

std::optional<std::string> value(const URLRequest& request, HeaderField field) {
  return request.value(rawValue(field));
}

namespace {

// Gives at least one piece, even for empty text, which is why sign may call front() unchecked.
// Empty pieces are kept: "a&&b" gives "a", "" and "b". The pieces are views and last only as long
// as the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

using Parameter = std::pair<std::string, std::string>;

void appendPairs(std::string_view text, std::vector<Parameter>& into) {
  for (const auto piece : split(text, '&')) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A name without "=" gets an empty value, so "flag" is signed as "flag=".
      into.emplace_back(URLDecoded(piece), "");
    } else {
      // Split at the first "=" and only then decoded, so "a=b=c" gives "a" and "b=c", and an
      // escaped separator inside a value does not split it.
      into.emplace_back(URLDecoded(piece.substr(0, eq)), URLDecoded(piece.substr(eq + 1)));
    }
  }
}

bool isASCII(const Data& data) {
  return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b < 0x80; });
}

bool holdsLineBreakOrNul(std::string_view text) {
  // The explicit length keeps the NUL in the set; a view made from the literal alone would end
  // before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Data bytesOf(std::string_view text) {
  return Data(text.begin(), text.end());
}

std::int64_t systemSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The defaults are a random UUID and the system clock. Passing fixed sources to the other
// constructor makes a signature repeatable.
OAuthSigner::OAuthSigner() : OAuthSigner(&OAuthSigner::randomNonce, &systemSeconds) {}

OAuthSigner::OAuthSigner(NonceSource nonce, Clock clock)
    : nonce_(std::move(nonce)), clock_(std::move(clock)) {}

std::string OAuthSigner::randomNonce() {
  return OrvantaPlatform::makeUUIDString();
}

void OAuthSigner::sign(URLRequest& request, const OAuthCredentialPtr& token,
                       const std::optional<std::string>& realm) const {
  // Fetched once, so that key and secret come from the same credential even if another thread
  // replaces it meanwhile.
  const OAuthCredentialPtr client = clientCredential();
  if (!client) {
    SystemLog::plain(
        "ERROR: URLRequest::sign failed: OrvantaSDK.clientCredential must be set before using the "
        "SDK");
    return;
  }
  if (!request.url()) return;
  // Unlike the other values, the realm enters the header without percent-encoding, so a line break
  // in it would end the header line early.
  if (realm && holdsLineBreakOrNul(*realm)) {
    SystemLog::plain("ERROR: URLRequest::sign refused a realm holding a line break or NUL");
    return;
  }

  const auto pieces = split(request.url()->absoluteString(), '?');
  const std::string_view baseURL = pieces.front();
  std::string query;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].empty() || pieces[i] == baseURL) continue;
    if (!query.empty()) query += '?';
    query += pieces[i];
  }

  std::vector<Parameter> parameters;
  if (!query.empty()) appendPairs(query, parameters);
  const auto& body = request.httpBody();
  // The body joins the signature only when the content type is exactly this string and every byte
  // is ASCII; any other body is left out.
  if (body && request.value("Content-Type") == "application/x-www-form-urlencoded" &&
      isASCII(*body)) {
    appendPairs(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()),
                parameters);
  }
  // Without a token, oauth_token is still signed and sent, with an empty value.
  const std::string tokenKey = token ? token->key() : std::string();
  // Nonce and timestamp are drawn once, because the header must carry the same values that were
  // signed.
  const std::string nonce = nonce_();
  const std::string timestamp = std::to_string(clock_());
  parameters.emplace_back("oauth_consumer_key", client->key());
  parameters.emplace_back("oauth_signature_method", "HMAC-SHA1");
  parameters.emplace_back("oauth_version", "1.0");
  parameters.emplace_back("oauth_token", tokenKey);
  parameters.emplace_back("oauth_nonce", nonce);
  parameters.emplace_back("oauth_timestamp", timestamp);

  std::vector<std::string> encoded;
  encoded.reserve(parameters.size());
  for (const auto& [name, value] : parameters) {
    // Names and values were decoded when collected and are encoded afresh here, so "%2f" and "%2F"
    // in a query sign alike.
    encoded.push_back(URLEncoded(name) + "=" + URLEncoded(value));
  }
  std::sort(encoded.begin(), encoded.end());
  std::string joined;
  for (const auto& pair : encoded) {
    if (!joined.empty()) joined += '&';
    joined += pair;
  }

  // The joined pairs are encoded a second time: "a=1&b=2" becomes "a%3D1%26b%3D2", which leaves
  // just the two "&" between the three parts bare.
  const std::string baseString =
      URLEncoded(request.httpMethod()) + "&" + URLEncoded(baseURL) + "&" + URLEncoded(joined);
  // The "&" stays even without a token, so a client secret "s" alone gives the key "s&".
  const std::string signingKey =
      URLEncoded(client->secret()) + "&" + URLEncoded(token ? token->secret() : std::string());
  const std::string signature = OrvantaPlatform::base64Encode(
      hmac(Algorithm::sha1, bytesOf(signingKey), bytesOf(baseString)));

  std::string header = "OAuth realm=\"" + realm.value_or("") + "\"";
  header += ", oauth_consumer_key=\"" + URLEncoded(client->key()) + "\"";
  header += ", oauth_token=\"" + URLEncoded(tokenKey) + "\"";
  header += ", oauth_nonce=\"" + URLEncoded(nonce) + "\"";
  header += ", oauth_timestamp=\"" + URLEncoded(timestamp) + "\"";
  header += ", oauth_signature_method=\"HMAC-SHA1\"";
  header += ", oauth_version=\"1.0\"";
  // The 20-byte digest makes 28 base64 characters ending in "=", and base64 may also hold "+" and
  // "/", so the signature is percent-encoded for the header.
  header += ", oauth_signature=\"" + URLEncoded(signature) + "\"";
  setValue(request, std::move(header), HeaderField::authorization);
}

void sign(URLRequest& request, const OAuthCredentialPtr& token,
          const std::optional<std::string>& realm) {
  // Builds a default signer for each call, so every signature asks for a new nonce and the current
  // time.
  OAuthSigner().sign(request, token, realm);
}

}  // namespace OrvantaSDK
