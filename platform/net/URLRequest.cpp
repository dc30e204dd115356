#include "orvanta/platform/net/URLRequest.h"

#include <algorithm>

#include "orvanta/platform/base/TextUtilities.h"

namespace OrvantaPlatform {
std::optional<std::string> headerValue(const HTTPHeaderFields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

void URLRequest::setHTTPMethod(std::string method) {
  method_ = method.empty() ? "GET" : std::move(method);
}

std::optional<std::string> URLRequest::value(std::string_view field) const {
  return headerValue(headers_, field);
}

void URLRequest::setValue(std::optional<std::string> value, std::string_view field) {
  auto it = std::find_if(headers_.begin(), headers_.end(),
                         [&](const auto& h) { return equalsIgnoringCase(h.first, field); });
  // Removing a field that is absent changes nothing, so callers need not test first.
  if (!value) {
    if (it != headers_.end()) headers_.erase(it);
    return;
  }
  if (it == headers_.end()) {
    headers_.emplace_back(std::string(field), std::move(*value));
  } else {
    // Only the value changes; the name keeps the spelling it was first set with.
    it->second = std::move(*value);
  }
}

void URLRequest::addValue(std::string_view value, std::string_view field) {
  auto it = std::find_if(headers_.begin(), headers_.end(),
                         [&](const auto& h) { return equalsIgnoringCase(h.first, field); });
  if (it == headers_.end()) {
    headers_.emplace_back(std::string(field), std::string(value));
  } else {
    it->second += ",";
    it->second += value;
  }
}

void URLRequest::setHTTPBody(std::optional<Data> body) {
  body_ = std::move(body);
  // Only a real body clears the file path; passing nothing leaves one set earlier in place.
  if (body_) bodyFile_.reset();
}

void URLRequest::setBodyFilePath(std::optional<std::string> path) {
  bodyFile_ = std::move(path);
  if (bodyFile_) body_.reset();
}

HTTPURLResponse::HTTPURLResponse(URL url, int statusCode, HTTPHeaderFields headers)
    : url_(std::move(url)), status_(statusCode), headers_(std::move(headers)) {}

std::optional<std::string> HTTPURLResponse::value(std::string_view field) const {
  return headerValue(headers_, field);
}

std::optional<std::string> HTTPURLResponse::mimeType() const {
  auto type = value("Content-Type");
  if (!type) return std::nullopt;
  std::string_view t = *type;
  t = trimmed(t.substr(0, t.find(';')));
  if (t.empty()) return std::nullopt;
  return asciiLowercased(t);
}

std::optional<std::string> HTTPURLResponse::textEncodingName() const {
  auto type = value("Content-Type");
  if (!type) return std::nullopt;
  std::string_view rest = *type;
  // Each pass cuts rest after the next ";", so continue still advances. For "text/html;
  // charset="UTF-8"" the parameter is charset="UTF-8", and the result is "utf-8". An empty charset
  // is passed over and the search goes on.
  for (std::size_t semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    rest = rest.substr(semi + 1);
    std::string_view param = trimmed(rest.substr(0, rest.find(';')));
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos ||
        !equalsIgnoringCase(trimmed(param.substr(0, eq)), "charset"))
      continue;
    std::string_view v = trimmed(param.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (!v.empty()) return asciiLowercased(v);
  }
  return std::nullopt;
}

long long HTTPURLResponse::expectedContentLength() const {
  auto length = value("Content-Length");
  if (!length) return -1;
  std::string_view v = trimmed(*length);
  // Eighteen digits give at most 999,999,999,999,999,999, which fits a long long, so the sum below
  // cannot overflow.
  if (v.empty() || v.size() > 18) return -1;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace OrvantaPlatform
