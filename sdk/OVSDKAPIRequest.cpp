/*
 * Turns an endpoint address and a set of options into a URL request, signed where needed. make
 * runs initialize, which checks the endpoint, forces https and splits it into a base portion and
 * query arguments held by the component. Setters then add body and header values. urlRequest asks
 * url for the address, which in turn draws on queryParameters, and then adds headers, body and
 * signature in that order. It is const and builds from the current state at each call.
 */
#include "orvanta/sdk/OVSDKAPIRequest.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/sdk/DataExtensions.h"
#include "orvanta/sdk/OAuthSigner.h"
#include "orvanta/sdk/StringExtensions.h"

namespace OrvantaSDK {

using OrvantaPlatform::Data;
using OrvantaPlatform::Map;
using OrvantaPlatform::SystemLog;
using OrvantaPlatform::URL;
using OrvantaPlatform::URLRequest;
using OrvantaPlatform::Value;

namespace {

// The enum's numeric value is the index into these tables, so their order must follow the
// enumerators; a new enumerator needs its entry at the same position.
constexpr std::string_view kMethodRaw[] = {"GET",   "HEAD",    "POST",    "PUT",  "DELETE",
                                           "TRACE", "OPTIONS", "CONNECT", "PATCH"};
constexpr std::string_view kMIMERaw[] = {"application/json", "application/x-www-form-urlencoded"};
constexpr std::string_view kVerbosityRaw[] = {"1", "2", "3"};

template <class E, std::size_t N>
std::optional<E> fromRaw(const std::string_view (&table)[N], std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    // Matches the exact text, so "get" finds no method. The index found becomes the enumerator.
    if (table[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

bool holdsLineBreakOrNul(std::string_view text) {
  // The length 3 is given because the NUL would otherwise end the literal after two characters.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string shortestDouble(double d) {
  char buffer[64];
  // Writes the shortest digits that read back as the same double, so 0.1 gives "0.1". to_chars
  // adds no terminating NUL, hence the end taken from result.ptr.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, result.ptr);
}

std::string localFullDate(const OrvantaPlatform::Date& date) {
  // floor keeps times before 1970 on the right day: -0.5 becomes -1, where a plain cast would give
  // 0, the first second of the next day in UTC. The day itself is that of the local time zone.
  const auto seconds = static_cast<std::time_t>(std::floor(date.secondsSince1970));
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

std::string valueText(const Value& value, bool encode) {
  switch (value.type()) {
    case Value::Type::String:
      return encode ? URLEncoded(*value.asString()) : *value.asString();
    case Value::Type::Bool:
      return *value.asBool() ? "true" : "false";
    case Value::Type::Integer:
      // A value that asInteger cannot give is read as unsigned instead.
      if (auto i = value.asInteger()) return std::to_string(*i);
      return std::to_string(*value.asUnsigned());
    case Value::Type::Real:
      return shortestDouble(*value.asReal());
    case Value::Type::Date:
      return localFullDate(*value.asDate());
    default:
      return {};
  }
}

// The pairs that parameterString joins.
std::vector<std::pair<std::string, std::string>> parameterPairs(const Map& map, bool encode) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(map.size());
  for (const auto& [key, value] : map) {
    // Key and value are encoded separately, before join adds "=" and "&", so those separators stay
    // unescaped.
    pairs.emplace_back(encode ? URLEncoded(key) : key, valueText(value, encode));
  }
  return pairs;
}

std::string join(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text;
  for (const auto& [key, value] : pairs) {
    if (!text.empty()) text += '&';
    text += key;
    text += '=';
    text += value;
  }
  return text;
}

std::optional<std::string> serializedJSON(const Map& map) {
  Value value(map);
  // Callers must handle the empty result: queryParameters leaves "_config" out, and urlRequest
  // logs and sends no body.
  if (!isJSONRepresentable(value)) return std::nullopt;
  return value.toJSON();
}

Data bytesOf(std::string_view text) {
  return Data(text.begin(), text.end());
}

}  // namespace

std::string_view rawValue(HTTPMethod method) {
  return kMethodRaw[static_cast<int>(method)];
}
std::optional<HTTPMethod> httpMethodFromRawValue(std::string_view text) {
  return fromRaw<HTTPMethod>(kMethodRaw, text);
}
std::string_view rawValue(MIMEType type) {
  return kMIMERaw[static_cast<int>(type)];
}
std::optional<MIMEType> mimeTypeFromRawValue(std::string_view text) {
  return fromRaw<MIMEType>(kMIMERaw, text);
}
std::string_view rawValue(VerbosityLevel level) {
  return kVerbosityRaw[static_cast<int>(level)];
}
std::optional<VerbosityLevel> verbosityLevelFromRawValue(std::string_view text) {
  return fromRaw<VerbosityLevel>(kVerbosityRaw, text);
}

// Each option is one bit, so JSON (1) and UTF8 (2) combine to 3, and All sets all 64 bits.
const OVSDKAPIRequestResponseOptions OVSDKAPIRequestResponseOptions::None{0};
const OVSDKAPIRequestResponseOptions OVSDKAPIRequestResponseOptions::JSON{1};
const OVSDKAPIRequestResponseOptions OVSDKAPIRequestResponseOptions::UTF8{2};
const OVSDKAPIRequestResponseOptions OVSDKAPIRequestResponseOptions::All{~std::uint64_t{0}};
const OVSDKAPIRequestResponseOptions OVSDKAPIRequestResponseOptions::allZeros{0};

OVSDKAPIRequestResponseOptions::OVSDKAPIRequestResponseOptions(
    std::initializer_list<OVSDKAPIRequestResponseOptions> options) {
  for (const auto option : options) value_ |= option.value_;
}

bool OVSDKAPIRequestResponseOptions::insert(OVSDKAPIRequestResponseOptions o) {
  const bool absent = !contains(o);
  value_ |= o.value_;
  return absent;
}

bool OVSDKAPIRequestResponseOptions::remove(OVSDKAPIRequestResponseOptions o) {
  // An empty option is reported as not removed. The bits are cleared whatever the result: 3
  // without 1 leaves 2.
  const bool present = contains(o) && !o.isEmpty();
  value_ &= ~o.value_;
  return present;
}

std::optional<std::string> parameterString(const Map& map, bool encode) {
  // An empty map gives nothing rather than an empty string.
  if (map.empty()) return std::nullopt;
  return join(parameterPairs(map, encode));
}

Map& operator+=(Map& left, const Map& right) {
  for (const auto& [key, value] : right) left.set(key, value);
  return left;
}

OVSDKAPIRequestPtr OVSDKAPIRequest::make(std::string_view endpointURL, HTTPMethod httpMethod,
                                         OAuthCredentialPtr token) {
  OVSDKAPIRequestPtr request(new OVSDKAPIRequest());
  // A request that fails part-way is discarded here, so callers get a fully initialised one or
  // null.
  if (!request->initialize(endpointURL, httpMethod, std::move(token))) return nullptr;
  return request;
}

bool OVSDKAPIRequest::initialize(std::string_view endpointURL, HTTPMethod httpMethod,
                                 OAuthCredentialPtr token) {
  const OAuthCredentialPtr client = clientCredential();
  if (!client) {
    SystemLog::plain(
        "ERROR: OVSDKAPIRequest::init failed: OrvantaSDK.clientCredential must be set before "
        "using the SDK");
    return false;
  }
  // A separate credential object built from the key and secret, so setting another client
  // credential later does not change the "APIKey" of this request.
  credentials_ = std::make_shared<OAuthCredential>(client->key(), client->secret());
  httpMethod_ = httpMethod;
  token_ = std::move(token);

  // A scheme is text before the first ":" that comes ahead of any "/", "?"
  // or "#"; without one the endpoint is a relative reference.
  const std::size_t delimiter = endpointURL.find_first_of(":/?#");
  // In "h/a:b" the "/" comes first, so there is no scheme. In "h:80/a" the ":" comes first, so "h"
  // counts as one and the endpoint is refused below.
  const bool hasScheme =
      delimiter != std::string_view::npos && endpointURL[delimiter] == ':' && delimiter > 0;
  std::string working;
  if (hasScheme) {
    const auto parsed = URL::parse(endpointURL);
    if (!parsed) return false;
    const std::string scheme = parsed->scheme();
    if (scheme == "http") {
      working = "https" + std::string(endpointURL.substr(delimiter));
    } else if (scheme == "https") {
      working = std::string(endpointURL);
    } else {
      return false;
    }
  } else {
    static const auto placeholder = URL::parse("https://relative.invalid/");
    if (endpointURL.empty() || !URL::parse(endpointURL, *placeholder)) return false;
    working = "https://" + std::string(endpointURL);
  }

  // The query runs from the first "?" to any "#".
  if (const std::size_t mark = endpointURL.find('?'); mark != std::string_view::npos) {
    const std::size_t hash = endpointURL.find('#', mark);
    // In "h/p?a=1#f" mark is 3 and hash is 7, so 3 characters, "a=1", are taken. Without a "#" the
    // npos count takes the rest.
    originalQueryPortion_ = std::string(
        endpointURL.substr(mark + 1, hash == std::string_view::npos ? hash : hash - mark - 1));
    std::string_view query = originalQueryPortion_;
    while (true) {
      const std::size_t amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      const std::size_t eq = piece.find('=');
      // Only pieces with exactly one "=" become parameters: of "a=1&b&c=2=3" just a=1 is kept.
      if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos) {
        const std::string key(piece.substr(0, eq));
        if (isUsableName(key)) {
          if (reservedParameterNames(key)) {
            SystemLog::plain("WARNING: Couldn't use parameter reserved by Orvanta API Framework: " +
                             key);
          } else {
            // The value keeps its escapes as written, which suits url, where pairs are joined
            // without encoding. The key has already passed the tests that addParameter makes.
            component_.parameters.emplace_back(key, Value(piece.substr(eq + 1)));
          }
        }
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }

  originalBasePortion_ = working.substr(0, working.find('?'));
  if (originalBasePortion_.empty() || !URL::parse(originalBasePortion_)) {
    SystemLog::plain("[ERROR: OVSDKAPIRequest::init] Invalid URL: '" + std::string(endpointURL) +
                     "'");
    return false;
  }
  return true;
}

bool OVSDKAPIRequest::setBodyParameter(const std::string& key, std::optional<Value> value) {
  if (key.empty()) return false;
  // An absent value is stored as empty text, so the key is still sent.
  bodyParameters_.set(key, value ? std::move(*value) : Value(""));
  return true;
}

bool OVSDKAPIRequest::setHeaderParameter(const std::string& key, std::optional<std::string> value) {
  if (key.empty()) return false;
  std::string text = value ? std::move(*value) : std::string();
  // A line break would end the field and begin another one. The name is encoded for the log, so
  // its own line breaks do not split the log entry.
  if (holdsLineBreakOrNul(key) || holdsLineBreakOrNul(text)) {
    SystemLog::plain("ERROR: OVSDKAPIRequest refused header field '" + URLEncoded(key) +
                     "': a name or value holding a line break or NUL");
    return false;
  }
  for (auto& [name, existing] : headerParameters_) {
    if (name == key) {
      existing = std::move(text);
      return true;
    }
  }
  headerParameters_.emplace_back(key, std::move(text));
  return true;
}

Map OVSDKAPIRequest::queryParameters() const {
  Map query;
  // The key identifies the client only while there is no token; with one, urlRequest signs
  // instead.
  if (!token_ && credentials_) query.set("APIKey", credentials_->key());
  if (expandInline_) query.set("_expandmethod", "inline");
  if (noRedirect_) query.set("_noredirect", "true");
  if (responseLevel_) query.set("_responseLevel", *responseLevel_);
  if (verbosity_) query.set("_verbosity", std::string(rawValue(*verbosity_)));
  if (timing_) query.set("_timing", "true");
  const Map config = component_.configDictionary(true);
  if (!config.empty()) {
    if (const auto json = serializedJSON(config)) {
      // Encoded here because url joins the pairs as they are and refuses "&" or "#" in them.
      query.set("_config", URLEncoded(*json));
    }
  }
  for (const auto& parameter : component_.parameters) {
    query.set(parameter.key, parameter.value.isNull() ? Value("") : parameter.value);
  }
  return query;
}

std::optional<URL> OVSDKAPIRequest::url() const {
  const auto pairs = parameterPairs(queryParameters(), false);
  for (const auto& [key, value] : pairs) {
    // An "&" would split the pair in two and a "#" would start the fragment, so the whole URL is
    // given up. Parameter text must come already escaped: "a&b" fails this test, "a%26b" passes.
    if ((key + value).find_first_of("&#") != std::string::npos) return std::nullopt;
  }
  std::string address = originalBasePortion_;
  if (!pairs.empty()) address += "?" + join(pairs);
  return URL::parse(address);
}

std::optional<URLRequest> OVSDKAPIRequest::urlRequest() const {
  auto url = this->url();
  if (!url) return std::nullopt;

  URLRequest request(std::move(*url),
                     OrvantaPlatform::URLRequestCachePolicy::UseProtocolCachePolicy,
                     URLRequest::kDefaultTimeoutInterval);
  request.setHTTPMethod(std::string(rawValue(httpMethod_)));
  // The caller's headers go first, so that the content and accept types set below have the last
  // word on their fields.
  for (const auto& [name, text] : headerParameters_) request.setValue(text, name);
  if (contentType_) request.setValue(std::string(rawValue(*contentType_)), "Content-Type");
  if (acceptType_) request.setValue(std::string(rawValue(*acceptType_)), "Accept");

  // A raw body takes precedence over body parameters. The parameters are sent only with a content
  // type, as that decides between form text and JSON.
  if (body_) {
    request.setHTTPBody(*body_);
  } else if (!bodyParameters_.empty() && contentType_) {
    std::optional<std::string> text;
    if (*contentType_ == MIMEType::formURLEncoded) {
      text = parameterString(bodyParameters_, true);
    } else {
      text = serializedJSON(bodyParameters_);
      if (!text) {
        SystemLog::plain("ERROR: Could not form data serialized object from JSON body parameters.");
      }
    }
    if (text) {
      request.setHTTPBody(bytesOf(*text));
      // The length counts bytes, not characters: a two-byte UTF-8 letter adds 2.
      request.setValue(std::to_string(text->size()), "Content-Length");
    }
  }

  // Signing comes last because the signature covers the method, URL and form body; changing any of
  // them afterwards would make it invalid. With requireAuthHeader_ set, a request without a token
  // is signed too.
  if (token_ || requireAuthHeader_) sign(request, token_, std::nullopt);
  return request;
}

}  // namespace OrvantaSDK
