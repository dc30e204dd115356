/*
 * Percent-encodes, signs and sends HTTP requests on behalf of the tests. A test gives the method,
 * URL and credentials to authorization(), puts the returned text in an Authorization header and
 * passes it to Client::send(), which collects the answer in a Reply. The signed URL must be the
 * one sent but without its query, which the signer takes separately. A Client keeps only a CA path
 * and routes; each send() uses a new libcurl handle, so no connection or cookie carries over.
 */
#pragma once

// Test-side helpers: a libcurl client routed to the emulator, and an OAuth
// 1.0a signer written apart from the emulator's verifier, so that a fault in
// either shows up as a refused signature.

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <strings.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/platform/data/Value.h"
#include "orvanta/testing/Emulator.h"

namespace OrvantaTesting::TestSupport {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Works on bytes, not characters: a two-byte UTF-8 letter such as C3 A9 becomes "%C3%A9". The loop
// variable is unsigned because std::isalnum must not get a negative value and "%02X" would print
// one with more than two digits. The buffer holds the percent sign, two digits and the NUL.
inline std::string rfc3986(const std::string& text) {
  std::string out;
  char buffer[4];
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

// Leaves '+' alone and copies an escape cut short at the end: in "a%2" the percent sign is at 1
// and 1 + 2 is not below the size 3. Complete escapes must be hexadecimal, since std::stoi throws
// on "%zz".
inline std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// "k=v&k2=v2" into raw (still encoded) pairs; with keepEmpty, an empty piece
// ("a=1&&b=2", a trailing "&") is a pair of an empty name and value, as the
// signing rules take it.
inline std::vector<std::pair<std::string, std::string>> rawPairs(const std::string& text,
                                                                 bool keepEmpty = false) {
  std::vector<std::pair<std::string, std::string>> out;
  // Even with keepEmpty an empty text has no pairs, so a request without a query or form body adds
  // no parameter to the signature.
  if (text.empty()) return out;
  std::size_t start = 0;
  // The comparison includes the size so that a trailing "&" yields one last piece: for "a=1&"
  // start becomes 4, the size, and substr(4) is empty.
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    std::string piece = text.substr(start, amp == std::string::npos ? text.npos : amp - start);
    std::size_t eq = piece.find('=');
    if (keepEmpty || !piece.empty()) {
      // Splits at the first '=', so a value may contain more of them. A piece without one becomes
      // a name with an empty value.
      out.emplace_back(piece.substr(0, eq), eq == std::string::npos ? "" : piece.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

struct Credential {
  std::string key;
  std::string secret;
};

struct Signature {
  // A fixed default, enough for one accepted request. Tests that need several accepted by the same
  // verifier set their own, as a repeat is refused.
  std::string nonce = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  long long timestamp = 0;  // 0: now
};

// The Authorization header for a request: url without query, query and a
// form body as sent.
inline std::string authorization(const std::string& method, const std::string& url,
                                 const std::string& query, const std::string& formBody,
                                 const Credential& consumer, const Credential& token,
                                 const Signature& signature = {}) {
  long long timestamp = signature.timestamp
                            ? signature.timestamp
                            : std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  std::vector<std::pair<std::string, std::string>> params;
  // Decoded here and encoded again below, so that spellings of the same character sign alike:
  // "%7E" and "~" both end as "~".
  for (auto& [k, v] : rawPairs(query, true)) params.emplace_back(unescape(k), unescape(v));
  for (auto& [k, v] : rawPairs(formBody, true)) params.emplace_back(unescape(k), unescape(v));
  // These must match the values written into the header at the end. The realm and the signature
  // itself are not signed.
  params.emplace_back("oauth_consumer_key", consumer.key);
  params.emplace_back("oauth_nonce", signature.nonce);
  params.emplace_back("oauth_signature_method", "HMAC-SHA1");
  params.emplace_back("oauth_timestamp", std::to_string(timestamp));
  params.emplace_back("oauth_token", token.key);
  params.emplace_back("oauth_version", "1.0");
  std::vector<std::string> texts;
  for (auto& [k, v] : params) texts.push_back(rfc3986(k) + "=" + rfc3986(v));
  // Sorts the encoded "name=value" texts as a whole. Since '-' (0x2D) is below '=' (0x3D), "a-b=2"
  // comes before "a=1", which sorting by name alone would reverse.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (auto& t : texts) joined += (joined.empty() ? "" : "&") + t;
  // The joined parameters are encoded a second time here: their "=" becomes "%3D" and a "%20"
  // becomes "%2520".
  std::string base = rfc3986(method) + "&" + rfc3986(url) + "&" + rfc3986(joined);
  // The "&" stays even when the token secret is empty, as it is before a token exists.
  std::string key = rfc3986(consumer.secret) + "&" + rfc3986(token.secret);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(base.data()), base.size(), digest, &length);
  // A SHA-1 digest of 20 bytes gives 28 base64 characters and a NUL, well within 64.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  std::string sig(reinterpret_cast<char*>(b64));
  return "OAuth realm=\"\", oauth_consumer_key=\"" + rfc3986(consumer.key) + "\", oauth_token=\"" +
         rfc3986(token.key) + "\", oauth_nonce=\"" + rfc3986(signature.nonce) +
         "\", oauth_timestamp=\"" + std::to_string(timestamp) +
         "\", oauth_signature_method=\"HMAC-SHA1\", oauth_version=\"1.0\", oauth_signature=\"" +
         rfc3986(sig) + "\"";
}

// What one send() brought back. code tells whether the transfer worked; status stays 0 when no
// HTTP response arrived, so a test can tell a refused connection from an error status.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  Headers headers;
  double seconds = 0;

  // Ignores case, as HTTP header names do, and returns the first match, or an empty string when
  // there is none.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
  }
  // A body that does not parse gives a default Value instead of an error.
  OrvantaPlatform::Value json() const {
    auto parsed = OrvantaPlatform::Value::fromJSON(body);
    return parsed ? *parsed : OrvantaPlatform::Value();
  }
};

class Client {
 public:
  explicit Client(const Emulator& emulator) : Client(emulator.caFile(), emulator.connectTo()) {}
  // The CA file and the comma-separated connect-to entries of an emulator.
  Client(std::string caFile, const std::string& all) : caFile_(std::move(caFile)) {
    std::size_t start = 0;
    while (start <= all.size()) {
      std::size_t comma = all.find(',', start);
      connectTo_.push_back(
          all.substr(start, comma == std::string::npos ? all.npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  // url with its query; headers in order; the body as is.
  Reply send(const std::string& method, const std::string& url, const Headers& headers = {},
             const std::string& body = {}, long timeoutMs = 10000) const {
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_slist* routes = nullptr;
    for (const auto& entry : connectTo_) routes = curl_slist_append(routes, entry.c_str());
    curl_slist* list = nullptr;
    bool typed = false;
    for (const auto& [k, v] : headers) {
      list = curl_slist_append(list, (k + ": " + v).c_str());
      typed = typed || strcasecmp(k.c_str(), "Content-Type") == 0;
    }
    // No form type that libcurl would add on its own for a body.
    if (!typed) list = curl_slist_append(list, "Content-Type:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, routes);
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Stops libcurl from using signals for timeouts, which are unsuitable in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    if (!body.empty() || method == "POST" || method == "PUT") {
      // The size must be set before COPYPOSTFIELDS, which otherwise measures the body with strlen
      // and would cut binary uploads at the first NUL. POST and PUT enter this branch even with an
      // empty body, so they send a length of zero.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Client::onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Client::onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &reply.seconds);
    curl_easy_cleanup(curl);
    // libcurl does not copy these lists, so they are freed only after the transfer is over and the
    // handle gone.
    curl_slist_free_all(list);
    curl_slist_free_all(routes);
    return reply;
  }

 private:
  // The callbacks must return the full byte count; libcurl treats any other number as a failure
  // and aborts the transfer.
  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }
  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    // libcurl passes one whole header line per call. The status line and the closing blank line
    // have no colon and are dropped; splitting at the first colon keeps later ones, as in a URL,
    // in the value.
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      static_cast<Headers*>(user)->emplace_back(line.substr(0, colon), value);
    }
    return size * count;
  }

  std::string caFile_;
  std::vector<std::string> connectTo_;
};

}  // namespace OrvantaTesting::TestSupport
