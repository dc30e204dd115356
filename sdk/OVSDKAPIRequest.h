#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/net/URLRequest.h"
#include "orvanta/sdk/OAuthCredential.h"
#include "orvanta/sdk/OVSDKAPIComponent.h"

namespace OrvantaSDK {

enum class HTTPMethod { Get, Head, Post, Put, Delete, Trace, Options, Connect, Patch };
std::string_view rawValue(HTTPMethod method);
std::optional<HTTPMethod> httpMethodFromRawValue(std::string_view text);

enum class MIMEType { json, formURLEncoded };
std::string_view rawValue(MIMEType type);
std::optional<MIMEType> mimeTypeFromRawValue(std::string_view text);

enum class VerbosityLevel { VerbosityLevel1, VerbosityLevel2, VerbosityLevel3 };
std::string_view rawValue(VerbosityLevel level);
std::optional<VerbosityLevel> verbosityLevelFromRawValue(std::string_view text);

// Which response forms a request runner produces, as option bits.
class OVSDKAPIRequestResponseOptions {
 public:
  static const OVSDKAPIRequestResponseOptions None;
  static const OVSDKAPIRequestResponseOptions JSON;
  static const OVSDKAPIRequestResponseOptions UTF8;
  static const OVSDKAPIRequestResponseOptions All;
  static const OVSDKAPIRequestResponseOptions allZeros;

  constexpr OVSDKAPIRequestResponseOptions() = default;
  constexpr explicit OVSDKAPIRequestResponseOptions(std::uint64_t rawValue) : value_(rawValue) {}
  OVSDKAPIRequestResponseOptions(std::initializer_list<OVSDKAPIRequestResponseOptions> options);

  constexpr std::uint64_t rawValue() const { return value_; }
  constexpr bool boolValue() const { return value_ != 0; }
  constexpr bool isEmpty() const { return value_ == 0; }

  constexpr bool contains(OVSDKAPIRequestResponseOptions o) const {
    return (value_ & o.value_) == o.value_;
  }
  constexpr OVSDKAPIRequestResponseOptions unionWith(OVSDKAPIRequestResponseOptions o) const {
    return OVSDKAPIRequestResponseOptions(value_ | o.value_);
  }
  constexpr OVSDKAPIRequestResponseOptions intersection(OVSDKAPIRequestResponseOptions o) const {
    return OVSDKAPIRequestResponseOptions(value_ & o.value_);
  }
  constexpr OVSDKAPIRequestResponseOptions symmetricDifference(
      OVSDKAPIRequestResponseOptions o) const {
    return OVSDKAPIRequestResponseOptions(value_ ^ o.value_);
  }
  constexpr OVSDKAPIRequestResponseOptions subtracting(OVSDKAPIRequestResponseOptions o) const {
    return OVSDKAPIRequestResponseOptions(value_ & ~o.value_);
  }
  constexpr bool isSubset(OVSDKAPIRequestResponseOptions o) const {
    return (value_ & ~o.value_) == 0;
  }
  constexpr bool isSuperset(OVSDKAPIRequestResponseOptions o) const { return o.isSubset(*this); }
  constexpr bool isDisjoint(OVSDKAPIRequestResponseOptions o) const {
    return (value_ & o.value_) == 0;
  }
  // Each returns whether the set changed as asked (insert: was absent;
  // remove: was present).
  bool insert(OVSDKAPIRequestResponseOptions o);
  bool remove(OVSDKAPIRequestResponseOptions o);
  void update(OVSDKAPIRequestResponseOptions o) { value_ |= o.value_; }

  constexpr bool operator==(const OVSDKAPIRequestResponseOptions&) const = default;

 private:
  std::uint64_t value_ = 0;
};

// Joins "key=value" pairs with "&" in the map's order; values are written as
// text (strings, Booleans, integers, shortest doubles, dates as local
// year-month-day; anything else as nothing). With encode, keys and string
// values are percent-encoded. Nothing for an empty map.
std::optional<std::string> parameterString(const OrvantaPlatform::Map& map, bool encode);

// Merges right into left, right's entries replacing equal keys.
OrvantaPlatform::Map& operator+=(OrvantaPlatform::Map& left, const OrvantaPlatform::Map& right);

class OVSDKAPIRequest;
using OVSDKAPIRequestPtr = std::shared_ptr<OVSDKAPIRequest>;

// One service call before it becomes a URL request. Built on one thread,
// then read from any (reading does not modify it).
class OVSDKAPIRequest : public OVSDKAPIComponentProtocol {
 public:
  // Nothing without a client credential, for a URL that does not parse, or
  // for a scheme other than http(s); "http" becomes "https". The endpoint's
  // own query items become parameters, as written.
  static OVSDKAPIRequestPtr make(std::string_view endpointURL, HTTPMethod httpMethod,
                                 OAuthCredentialPtr token);
  ~OVSDKAPIRequest() override = default;

  // A copy of the client credential taken at construction; sends "APIKey".
  const OAuthCredentialPtr& credentials() const { return credentials_; }
  void setCredentials(OAuthCredentialPtr credentials) { credentials_ = std::move(credentials); }

  OVSDKAPIRequestResponseOptions responseOptions() const { return responseOptions_; }
  void setResponseOptions(OVSDKAPIRequestResponseOptions options) { responseOptions_ = options; }

  std::optional<MIMEType> contentType() const { return contentType_; }
  void setContentType(std::optional<MIMEType> type) { contentType_ = type; }
  std::optional<MIMEType> acceptType() const { return acceptType_; }
  void setAcceptType(std::optional<MIMEType> type) { acceptType_ = type; }
  bool enableInlineExpansion() const { return expandInline_; }
  void setEnableInlineExpansion(bool on) { expandInline_ = on; }
  bool enableOrvantaInternalRedirect() const { return noRedirect_; }
  void setEnableOrvantaInternalRedirect(bool on) { noRedirect_ = on; }
  // Sign even without a token (with an empty one).
  bool requireAuthorizationHeader() const { return requireAuthHeader_; }
  void setRequireAuthorizationHeader(bool on) { requireAuthHeader_ = on; }
  bool enableRoundtripTime() const { return timing_; }
  void setEnableRoundtripTime(bool on) { timing_ = on; }
  const std::optional<std::string>& responseLevel() const { return responseLevel_; }
  void setResponseLevel(std::optional<std::string> level) { responseLevel_ = std::move(level); }
  std::optional<VerbosityLevel> verbosityLevel() const { return verbosity_; }
  void setVerbosityLevel(std::optional<VerbosityLevel> level) { verbosity_ = level; }

  // A raw body wins over body parameters and is sent as is.
  void setBody(OrvantaPlatform::Data data) { body_ = std::move(data); }
  // False for an empty key; nothing is stored as "".
  bool setBodyParameter(const std::string& key, std::optional<OrvantaPlatform::Value> value);
  // False for an empty key, and for a name or value holding CR, LF or NUL
  // (logged); nothing is stored as "".
  bool setHeaderParameter(const std::string& key, std::optional<std::string> value);

  const std::string& originalBasePortion() const { return originalBasePortion_; }
  const std::string& originalQueryPortion() const { return originalQueryPortion_; }
  const OrvantaPlatform::Map& bodyParameters() const { return bodyParameters_; }
  const OrvantaPlatform::HTTPHeaderFields& headerParameters() const { return headerParameters_; }

  // The service's reserved parameters, "_config" and the request's own
  // parameters, in that order.
  OrvantaPlatform::Map queryParameters() const;

  // A new URL request on every read (signed afresh when the request has a
  // token or requires the header), or nothing when the address does not
  // parse or a query key or value holds a space, "&" or "#".
  std::optional<OrvantaPlatform::URLRequest> urlRequest() const;
  // The address urlRequest() would carry, without building or signing the
  // rest; nothing exactly when urlRequest() gives nothing.
  std::optional<OrvantaPlatform::URL> url() const;

 protected:
  // Subclasses construct with the default constructor and then run
  // initialize(), which fails as make() does.
  OVSDKAPIRequest() = default;
  bool initialize(std::string_view endpointURL, HTTPMethod httpMethod, OAuthCredentialPtr token);

 private:
  OAuthCredentialPtr credentials_;
  std::string originalBasePortion_;
  std::string originalQueryPortion_;
  HTTPMethod httpMethod_ = HTTPMethod::Get;
  OAuthCredentialPtr token_;
  std::optional<MIMEType> contentType_;
  std::optional<MIMEType> acceptType_;
  bool expandInline_ = false;
  bool noRedirect_ = false;
  bool requireAuthHeader_ = false;
  bool timing_ = false;
  std::optional<std::string> responseLevel_;
  std::optional<VerbosityLevel> verbosity_;
  std::optional<OrvantaPlatform::Data> body_;
  OrvantaPlatform::Map bodyParameters_;
  OrvantaPlatform::HTTPHeaderFields headerParameters_;
  OVSDKAPIRequestResponseOptions responseOptions_ = OVSDKAPIRequestResponseOptions::All;
};

}  // namespace OrvantaSDK
