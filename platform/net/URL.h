#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvantaPlatform {

struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;  // nothing when the item has no "="
  bool operator==(const URLQueryItem&) const = default;
};

// An absolute URL (RFC 3986) that keeps its text exactly as written. Parsing
// refuses what a URL may not hold: spaces, control and non-ASCII characters,
// malformed percent escapes, a missing or malformed scheme, a bad port.
class URL {
 public:
  static std::optional<URL> parse(std::string_view text);
  // Resolves a reference (absolute, or relative as in a Location header)
  // against base.
  static std::optional<URL> parse(std::string_view reference, const URL& base);
  // "file://" followed by the absolute path, percent-encoded where needed.
  static URL fileURL(std::string_view path);

  const std::string& absoluteString() const { return text_; }
  // Lower-cased scheme.
  std::string scheme() const;
  // The host as written, without the brackets of an IP literal; nothing
  // when the URL has no authority.
  std::optional<std::string> host() const;
  std::optional<int> port() const;
  std::optional<std::string> user() const;
  std::optional<std::string> password() const;
  // The path as written, and percent-decoded.
  std::string percentEncodedPath() const;
  std::string path() const;
  // Query and fragment as written, without "?" and "#".
  std::optional<std::string> query() const;
  std::optional<std::string> fragment() const;
  // The query split on "&" and the first "=", names and values decoded;
  // nothing when there is no query.
  std::optional<std::vector<URLQueryItem>> queryItems() const;

  bool isFileURL() const;
  // The decoded last segment of the path, ignoring a trailing "/"; "/" for
  // the root path and "" for an empty one.
  std::string lastPathComponent() const;
  std::string pathExtension() const;
  // Adds "/" (unless the path ends with one) and the percent-encoded
  // component to the path, before any query and fragment.
  URL appendingPathComponent(std::string_view component) const;
  URL deletingLastPathComponent() const;

  bool operator==(const URL& other) const { return text_ == other.text_; }

 private:
  struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool present = false;
  };
  URL() = default;
  std::string part(const Range& r) const;

  std::string text_;
  Range scheme_, user_, password_, host_, port_, path_, query_, fragment_;
  std::optional<int> portNumber_;
};

// Percent-encodes every byte but RFC 3986's unreserved characters (letters,
// digits, "-", ".", "_", "~") and those in alsoKeep.
std::string percentEncode(std::string_view text, std::string_view alsoKeep = {});
// Percent-decoding; nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace OrvantaPlatform

template <>
struct std::hash<OrvantaPlatform::URL> {
  std::size_t operator()(const OrvantaPlatform::URL& url) const noexcept {
    return std::hash<std::string>{}(url.absoluteString());
  }
};
