#pragma once

// An OAuth 1.0a (RFC 5849) HMAC-SHA1 verifier written from the RFC alone, to
// check the signer from outside: its own encoder, parameter parsing and sort
// by name, then value. It takes the base URI as given, so it agrees with the
// signer only for URLs already in normal form (lower-case, no default port).

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/net/URLRequest.h"
#include "orvanta/sdk/DataExtensions.h"

namespace OrvantaSDK::testing {

inline std::string rfcEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

inline std::string rfcDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline void parseForm(std::string_view text, Pairs& into) {
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto piece = text.substr(0, amp);
    const auto eq = piece.find('=');
    into.emplace_back(rfcDecode(piece.substr(0, eq)),
                      eq == std::string_view::npos ? "" : rfcDecode(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
}

// The header's parameters, values decoded; nothing when it is not "OAuth ...".
inline std::optional<std::map<std::string, std::string>> parseAuthorization(std::string_view h) {
  if (!h.starts_with("OAuth ")) return std::nullopt;
  h.remove_prefix(6);
  std::map<std::string, std::string> items;
  while (!h.empty()) {
    const auto eq = h.find("=\"");
    if (eq == std::string_view::npos) return std::nullopt;
    const auto close = h.find('"', eq + 2);
    if (close == std::string_view::npos) return std::nullopt;
    items[std::string(h.substr(0, eq))] = rfcDecode(h.substr(eq + 2, close - eq - 2));
    h.remove_prefix(close + 1);
    if (h.starts_with(", ")) h.remove_prefix(2);
  }
  return items;
}

struct Verification {
  bool valid = false;
  std::string baseString;
};

// Checks the request's "Authorization" header against the secrets. The query
// comes from the URL; the body counts only as a form body.
inline Verification verifyRFC5849(const OrvantaPlatform::URLRequest& request,
                                  std::string_view consumerSecret, std::string_view tokenSecret) {
  Verification result;
  const auto header = request.value("Authorization");
  if (!header || !request.url()) return result;
  const auto items = parseAuthorization(*header);
  if (!items || !items->count("oauth_signature")) return result;

  const std::string& url = request.url()->absoluteString();
  const auto mark = url.find('?');
  const std::string baseURI = url.substr(0, mark);
  Pairs params;
  if (mark != std::string::npos) parseForm(std::string_view(url).substr(mark + 1), params);
  const auto& body = request.httpBody();
  if (body && request.value("Content-Type") == "application/x-www-form-urlencoded") {
    parseForm(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()), params);
  }
  for (const auto& [name, value] : *items) {
    if (name != "realm" && name != "oauth_signature") params.emplace_back(name, value);
  }
  Pairs encoded;
  for (const auto& [n, v] : params) encoded.emplace_back(rfcEncode(n), rfcEncode(v));
  std::sort(encoded.begin(), encoded.end());
  std::string normalized;
  for (const auto& [n, v] : encoded) {
    if (!normalized.empty()) normalized += '&';
    normalized += n + "=" + v;
  }
  result.baseString = request.httpMethod() + "&" + rfcEncode(baseURI) + "&" + rfcEncode(normalized);
  const std::string key = rfcEncode(consumerSecret) + "&" + rfcEncode(tokenSecret);
  const auto digest =
      hmac(Algorithm::sha1, OrvantaPlatform::Data(key.begin(), key.end()),
           OrvantaPlatform::Data(result.baseString.begin(), result.baseString.end()));
  result.valid = OrvantaPlatform::base64Encode(digest) == items->at("oauth_signature");
  return result;
}

}  // namespace OrvantaSDK::testing
