#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/net/URL.h"

namespace OrvantaPlatform {

using HTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive look-up in a header list; the first match wins.
std::optional<std::string> headerValue(const HTTPHeaderFields& fields, std::string_view name);

enum class URLRequestCachePolicy {
  UseProtocolCachePolicy,
  ReloadIgnoringLocalCacheData,
  ReturnCacheDataElseLoad,
  ReturnCacheDataDontLoad,
};

// A request value: URL, method, time-out, cache policy, ordered header
// fields and a body held in memory or streamed from a file.
class URLRequest {
 public:
  static constexpr double kDefaultTimeoutInterval = 60;

  URLRequest() = default;
  explicit URLRequest(URL url) : url_(std::move(url)) {}
  URLRequest(URL url, URLRequestCachePolicy cachePolicy, double timeoutInterval)
      : url_(std::move(url)), cachePolicy_(cachePolicy), timeout_(timeoutInterval) {}

  const std::optional<URL>& url() const { return url_; }
  void setURL(std::optional<URL> url) { url_ = std::move(url); }

  // "GET" unless set; an empty method reads as "GET".
  const std::string& httpMethod() const { return method_; }
  void setHTTPMethod(std::string method);

  // The idle time-out in seconds: a transfer fails when no bytes move for
  // this long. Unless set, the session's configuration decides.
  double timeoutInterval() const { return timeout_.value_or(kDefaultTimeoutInterval); }
  bool hasTimeoutInterval() const { return timeout_.has_value(); }
  void setTimeoutInterval(double seconds) { timeout_ = seconds; }

  URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(URLRequestCachePolicy policy) { cachePolicy_ = policy; }

  // Header fields in the order first set.
  const HTTPHeaderFields& allHTTPHeaderFields() const { return headers_; }
  std::optional<std::string> value(std::string_view field) const;
  // Replaces a field of the same name (any letter case) in its place, or
  // appends it; nothing removes the field.
  void setValue(std::optional<std::string> value, std::string_view field);
  // Appends to an existing field's value with ",", or adds the field.
  void addValue(std::string_view value, std::string_view field);

  // Setting one kind of body clears the other.
  const std::optional<Data>& httpBody() const { return body_; }
  void setHTTPBody(std::optional<Data> body);
  const std::optional<std::string>& bodyFilePath() const { return bodyFile_; }
  void setBodyFilePath(std::optional<std::string> path);

  bool operator==(const URLRequest&) const = default;

 private:
  std::optional<URL> url_;
  std::string method_ = "GET";
  URLRequestCachePolicy cachePolicy_ = URLRequestCachePolicy::UseProtocolCachePolicy;
  std::optional<double> timeout_;
  HTTPHeaderFields headers_;
  std::optional<Data> body_;
  std::optional<std::string> bodyFile_;
};

// The head of an HTTP answer.
class HTTPURLResponse {
 public:
  HTTPURLResponse(URL url, int statusCode, HTTPHeaderFields headers);

  const URL& url() const { return url_; }
  int statusCode() const { return status_; }
  const HTTPHeaderFields& allHeaderFields() const { return headers_; }
  std::optional<std::string> value(std::string_view field) const;
  // The lower-cased media type of "Content-Type", without parameters.
  std::optional<std::string> mimeType() const;
  // The "charset" parameter of "Content-Type".
  std::optional<std::string> textEncodingName() const;
  // "Content-Length", or -1 when unknown.
  long long expectedContentLength() const;

 private:
  URL url_;
  int status_;
  HTTPHeaderFields headers_;
};

}  // namespace OrvantaPlatform
