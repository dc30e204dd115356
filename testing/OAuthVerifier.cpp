/*
 * Checks a signed request by computing its signature again and comparing the two. The verifier
 * reads the Authorization items, turns down unacceptable ones in a fixed order, then has the
 * request and those items written out as one canonical text and hashed under a key made from the
 * consumer and token secrets. The parsing and encoding helpers are stateless. Only the two nonce
 * maps change between calls, and they are touched under the mutex after a signature has matched.
 */
#include "orvanta/testing/OAuthVerifier.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>

namespace OrvantaTesting {

namespace {

// Spelled-out ranges keep the result independent of the locale, which matters because both sides
// must encode identically.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Always yields one piece more than there are separators: "a&&b" gives "a", "" and "b", and an
// empty text gives one empty piece. The pieces are views into text, so the caller must keep its
// storage alive.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return pieces;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Without the cast, a byte from 0x80 up could be a negative char, and the shift below would
    // index before the start of kHex. The byte 0xE9 becomes "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist, so a "%" among the last two characters falls through and is copied
    // as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Together with the loop's own increment this steps over all three characters, so a
        // decoded "%" is never read as the start of another escape: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

namespace {

// A piece of a query or form body, split at its first "=" and decoded.
std::pair<std::string, std::string> decodedPair(std::string_view piece) {
  // The split comes before the decoding, so an escaped "%3D" stays part of its name or value. "b"
  // and "b=" both give an empty value.
  std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) return {percentDecode(piece), std::string()};
  return {percentDecode(piece.substr(0, eq)), percentDecode(piece.substr(eq + 1))};
}

}  // namespace

Pairs parseFormPairs(std::string_view text) {
  Pairs pairs;
  for (std::string_view piece : split(text, '&'))
    if (!piece.empty()) pairs.push_back(decodedPair(piece));
  return pairs;
}

Pairs signedPairs(std::string_view text) {
  Pairs pairs;
  for (std::string_view piece : split(text, '&')) pairs.push_back(decodedPair(piece));
  return pairs;
}

std::string formEncode(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even a pair with an empty name and value writes "=", so out is empty only before the first
    // pair.
    if (!out.empty()) out.push_back('&');
    out += percentEncode(name);
    out.push_back('=');
    out += percentEncode(value);
  }
  return out;
}

std::string hmacSha1Base64(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  // SHA-1 gives 20 bytes, so this is 4 * (22 / 3) + 1 = 29: 28 Base64 characters and the
  // terminating NUL that EVP_EncodeBlock also writes. The resize below drops the NUL.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                                static_cast<int>(length));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::map<std::string, std::string>> parseOAuthHeader(std::string_view value) {
  value = trim(value);
  // The scheme name is matched with its case, and a blank must follow it. As the value was trimmed
  // first, a bare "OAuth" without items is turned down here too.
  if (value.size() < 6 || value.substr(0, 5) != "OAuth" || (value[5] != ' ' && value[5] != '\t')) {
    return std::nullopt;
  }
  std::map<std::string, std::string> items;
  // Items are cut at every comma before quotes are looked at, so a comma inside a value has to
  // arrive as "%2C"; a raw one leaves a piece without its closing quote and the whole header is
  // refused.
  for (std::string_view item : split(value.substr(6), ',')) {
    item = trim(item);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name(trim(item.substr(0, eq)));
    std::string_view quoted = trim(item.substr(eq + 1));
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    std::string_view raw = quoted.substr(1, quoted.size() - 2);
    // A name given twice keeps its last value.
    items[name] = name == "realm" ? std::string(raw) : percentDecode(raw);
  }
  return items;
}

std::string signatureBaseString(const SignedRequest& request,
                                const std::map<std::string, std::string>& oauth) {
  // The client splits the URL's whole text on '?': the first piece is the
  // base, the other non-empty pieces (not equal to the base) form the query.
  std::string whole = request.baseURL;
  if (!request.query.empty()) whole += "?" + request.query;
  // The pieces are views into whole, which must stay unchanged until base and query have been
  // copied out.
  std::vector<std::string_view> pieces = split(whole, '?');
  std::string base(pieces.front());
  std::string query;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].empty() || pieces[i] == pieces.front()) continue;
    // Puts back the "?" the split removed. With the query "a=1?b=2" the text is again "a=1?b=2",
    // which signs as one pair, a with the value "1?b=2".
    if (!query.empty()) query.push_back('?');
    query += pieces[i];
  }

  // An empty query needs its own case, because signedPairs("") returns one empty pair and would
  // add a stray "=" to the signed text.
  Pairs params = query.empty() ? Pairs{} : signedPairs(query);
  // The body counts only when the content type is exactly this text, with no parameters after it,
  // and each byte is ASCII. Other bodies leave the signature unaffected.
  if (!request.body.empty() && request.contentType == "application/x-www-form-urlencoded" &&
      isASCII(request.body)) {
    Pairs form = signedPairs(request.body);
    params.insert(params.end(), form.begin(), form.end());
  }
  // An item missing from the header is signed with an empty value, so a request without
  // oauth_version still contributes "oauth_version=".
  auto oauthValue = [&](const char* name) {
    auto it = oauth.find(name);
    return it == oauth.end() ? std::string() : it->second;
  };
  for (const char* name : {"oauth_consumer_key", "oauth_signature_method", "oauth_version",
                           "oauth_token", "oauth_nonce", "oauth_timestamp"}) {
    params.emplace_back(name, oauthValue(name));
  }

  std::vector<std::string> encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params)
    encoded.push_back(percentEncode(name) + "=" + percentEncode(value));
  // Sorting whole strings differs from sorting by name: "a1=x" comes before "a=x", because "1" is
  // less than "=". Sorting the pairs by name would change the text and so the signature.
  std::sort(encoded.begin(), encoded.end());
  std::string joined;
  for (const auto& e : encoded) {
    if (!joined.empty()) joined.push_back('&');
    joined += e;
  }
  // The joined parameters are encoded a second time, so "=" and "&" between them become "%3D" and
  // "%26", and the only plain "&" are the two between the three parts.
  return percentEncode(request.method) + "&" + percentEncode(base) + "&" + percentEncode(joined);
}

OAuthVerifier::OAuthVerifier(std::string consumerKey, std::string consumerSecret,
                             std::chrono::seconds window)
    : consumerKey_(std::move(consumerKey)),
      consumerSecret_(std::move(consumerSecret)),
      window_(window) {}

// The checks run from cheap to costly, and the first that fails names the problem. The token
// lookup is called without the mutex held, and only once the consumer, method and time stamp have
// passed.
OAuthVerifier::Outcome OAuthVerifier::verify(const SignedRequest& request,
                                             std::string_view authorization,
                                             const TokenSecretLookup& tokenSecret,
                                             std::chrono::system_clock::time_point now) {
  Outcome outcome;
  auto items = parseOAuthHeader(authorization);
  if (!items) {
    outcome.problem = "parameter_absent";
    return outcome;
  }
  // A null pointer means the item is absent, which is different from present but empty:
  // oauth_token may be empty, but it must be there.
  auto get = [&](const char* name) -> const std::string* {
    auto it = items->find(name);
    return it == items->end() ? nullptr : &it->second;
  };
  const std::string* consumer = get("oauth_consumer_key");
  const std::string* token = get("oauth_token");
  const std::string* nonce = get("oauth_nonce");
  const std::string* timestamp = get("oauth_timestamp");
  const std::string* method = get("oauth_signature_method");
  const std::string* signature = get("oauth_signature");
  const std::string* version = get("oauth_version");
  if (!consumer || !token || !nonce || !timestamp || !method || !signature || nonce->empty()) {
    outcome.problem = "parameter_absent";
    return outcome;
  }
  // Set before the remaining checks, so later refusals also report which token was used.
  outcome.token = *token;
  if (*consumer != consumerKey_) {
    outcome.problem = "consumer_key_unknown";
    return outcome;
  }
  // The version may be left out, but one that is given must be "1.0".
  if (*method != "HMAC-SHA1" || (version && *version != "1.0")) {
    outcome.problem = "signature_method_rejected";
    return outcome;
  }
  char* end = nullptr;
  long long stamp = std::strtoll(timestamp->c_str(), &end, 10);
  long long nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The empty test is needed because strtoll stops at once on an empty text, where *end is already
  // the terminator. The distance counts both ways: with a window of 300 seconds, a stamp 301
  // seconds ahead is refused like one 301 seconds old.
  if (timestamp->empty() || *end != '\0' || std::llabs(nowSeconds - stamp) > window_.count()) {
    outcome.problem = "timestamp_refused";
    return outcome;
  }
  std::optional<std::string> secret;
  // A token-less signature skips the lookup and uses an empty secret, so its key ends in "&".
  if (token->empty()) {
    secret = std::string();
  } else {
    secret = tokenSecret(*token);
  }
  if (!secret) {
    outcome.problem = "token_rejected";
    return outcome;
  }

  std::string key = percentEncode(consumerSecret_) + "&" + percentEncode(*secret);
  auto matches = [&](const SignedRequest& candidate) {
    std::string expected = hmacSha1Base64(key, signatureBaseString(candidate, *items));
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
    // Its running time does not depend on where the texts differ.
    return expected.size() == signature->size() &&
           CRYPTO_memcmp(expected.data(), signature->data(), expected.size()) == 0;
  };
  bool valid = matches(request);
  // The other base URLs are tried only until one matches; query, body and header items stay the
  // same for each.
  for (std::size_t i = 0; !valid && i < request.otherBaseURLs.size(); ++i) {
    SignedRequest candidate = request;
    candidate.baseURL = request.otherBaseURLs[i];
    valid = matches(candidate);
  }
  if (!valid) {
    outcome.problem = "signature_invalid";
    return outcome;
  }

  // Only a valid signature may use up a nonce.
  std::lock_guard lock(mutex_);
  // Accepted time stamps lie within the window of the clock, so a nonce can
  // go once its stamp is twice the window old; the oldest go first.
  while (!nonceExpiry_.empty() && nowSeconds - nonceExpiry_.begin()->first > 2 * window_.count()) {
    // The nonce's text is read from the expiry entry, so this erase has to come before the one
    // that removes that entry.
    seenNonces_.erase(nonceExpiry_.begin()->second);
    nonceExpiry_.erase(nonceExpiry_.begin());
  }
  // Nonces are compared across all tokens and time stamps; a repeated one leaves both maps as they
  // were.
  if (!seenNonces_.emplace(*nonce, stamp).second) {
    outcome.problem = "nonce_used";
    return outcome;
  }
  // Each remembered nonce needs an entry in both maps, or the clean-up above would never find it.
  nonceExpiry_.emplace(stamp, *nonce);
  outcome.ok = true;
  return outcome;
}

}  // namespace OrvantaTesting
