#include "orvanta/platform/net/URL.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "orvanta/platform/base/TextUtilities.h"

namespace OrvantaPlatform {
namespace {

constexpr bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// constexpr because percentEncode builds its lookup table from it at compile time.
constexpr bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
bool isPchar(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}

// The caller must have checked c with isHex; other characters give a meaningless number.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Every character is one of allowed(c) or a well-formed percent escape.
template <class Pred>
bool validComponent(std::string_view s, Pred allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the escape starts at 1, and 1 + 2 reaches
      // the size 3, so it is refused.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

// What a path keeps unencoded besides the unreserved characters: the
// sub-delimiters, ":", "@" and "/".
constexpr std::string_view kPathCharacters = "!$&'()*+,;=:@/";

// The five components of RFC 3986 appendix B, as positions in the text.
struct Split {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

Split split(std::string_view t) {
  Split s;
  std::size_t i = 0;
  // A colon ends a scheme only if it comes before any slash, question mark or hash, so "a/b:c" is
  // all path. "localhost:80", however, reads as scheme "localhost" with path "80".
  std::size_t colon = t.find_first_of(":/?#");
  if (colon != std::string_view::npos && t[colon] == ':' && colon > 0) {
    s.scheme = t.substr(0, colon);
    i = colon + 1;
  }
  if (t.substr(i, 2) == "//") {
    std::size_t end = t.find_first_of("/?#", i + 2);
    if (end == std::string_view::npos) end = t.size();
    s.authority = t.substr(i + 2, end - i - 2);
    i = end;
  }
  std::size_t pathEnd = t.find_first_of("?#", i);
  if (pathEnd == std::string_view::npos) pathEnd = t.size();
  s.path = t.substr(i, pathEnd - i);
  i = pathEnd;
  if (i < t.size() && t[i] == '?') {
    // Only "#" ends the query; further question marks belong to it.
    std::size_t end = t.find('#', i);
    if (end == std::string_view::npos) end = t.size();
    s.query = t.substr(i + 1, end - i - 1);
    i = end;
  }
  if (i < t.size() && t[i] == '#') s.fragment = t.substr(i + 1);
  return s;
}

// Moves segments from input to out, where ".." takes back the last one. For "/a/b/../c", out grows
// to "/a/b", shrinks to "/a" and ends as "/a/c".
std::string removeDotSegments(std::string_view in) {
  std::string input(in);
  std::string out;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./") || input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // Keeps the slash that starts the next segment: "/../c" becomes "/c". With out already empty
      // there is nothing to take back, so a path cannot climb above its root.
      input = input.size() == 3 ? "/" : input.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // The search skips a leading slash, so a segment moves with the slash before it and stops
      // short of the next one.
      std::size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      if (next == std::string::npos) next = input.size();
      out += input.substr(0, next);
      input.erase(0, next);
    }
  }
  return out;
}

}  // namespace

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes. Unless alsoKeep holds
// "%", existing escapes are encoded again: "%20" turns into "%2520".
std::string percentEncode(std::string_view text, std::string_view alsoKeep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr auto kUnreserved = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = isUnreserved(static_cast<char>(c));
    return table;
  }();
  // Sized for the worst case of three characters per byte and cut to length at the end: "a b"
  // reserves 9 and keeps the 5 of "a%20b".
  std::string out(text.size() * 3, '\0');
  char* next = out.data();
  for (char c : text) {
    // char may be signed, and a negative value would index outside the tables.
    const auto byte = static_cast<unsigned char>(c);
    if (kUnreserved[byte] || (!alsoKeep.empty() && alsoKeep.find(c) != std::string_view::npos)) {
      *next++ = c;
    } else {
      *next++ = '%';
      *next++ = kHex[byte >> 4];
      *next++ = kHex[byte & 0x0F];
    }
  }
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

// One malformed escape fails the whole text instead of passing through. "+" stays a plus, and the
// result may hold any byte, including zero.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    // For "%41" this is 4 * 16 + 1 = 65, the letter A.
    out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
    i += 2;
  }
  return out;
}

std::optional<URL> URL::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Split s = split(text);
  if (!s.scheme) return std::nullopt;
  // split yields a scheme only when its colon is past position 0, so there is a first character to
  // read.
  if (!isAlpha((*s.scheme)[0])) return std::nullopt;
  for (char c : *s.scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }

  URL url;
  url.text_ = std::string(text);
  // sub must be a view into text itself, as the offset comes from subtracting pointers. The copy
  // in text_ has the same offsets.
  auto rangeOf = [&](std::string_view sub) {
    Range r;
    r.begin = static_cast<std::size_t>(sub.data() - text.data());
    r.end = r.begin + sub.size();
    r.present = true;
    return r;
  };
  url.scheme_ = rangeOf(*s.scheme);

  if (s.authority) {
    std::string_view a = *s.authority;
    // The last "@" separates the user information. An earlier one lands in info, where it is not
    // allowed, so "a@b@h" is refused.
    std::size_t at = a.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = a.substr(0, at);
      if (!validComponent(info,
                          [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }))
        return std::nullopt;
      // The first colon divides the two, so "u:p:q" is user "u" with password "p:q".
      std::size_t colon = info.find(':');
      url.user_ = rangeOf(info.substr(0, colon));
      if (colon != std::string_view::npos) url.password_ = rangeOf(info.substr(colon + 1));
      a = a.substr(at + 1);
    }
    std::string_view hostPart = a;
    std::optional<std::string_view> portPart;
    if (!a.empty() && a[0] == '[') {
      std::size_t close = a.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // The host is stored without its brackets: "[::1]:80" gives host "::1" and port "80". Only
      // the characters are checked, not whether they form an address.
      std::string_view literal = a.substr(1, close - 1);
      if (literal.empty()) return std::nullopt;
      for (char c : literal) {
        if (!isHex(c) && c != ':' && c != '.' && c != 'v' && c != 'V') return std::nullopt;
      }
      url.host_ = rangeOf(literal);
      std::string_view rest = a.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':') return std::nullopt;
        portPart = rest.substr(1);
      }
    } else {
      std::size_t colon = a.rfind(':');
      if (colon != std::string_view::npos) {
        hostPart = a.substr(0, colon);
        portPart = a.substr(colon + 1);
      }
      if (!validComponent(hostPart, [](char c) { return isUnreserved(c) || isSubDelim(c); }))
        return std::nullopt;
      url.host_ = rangeOf(hostPart);
    }
    if (portPart) {
      // The length limit comes before the sum, so port cannot exceed 99999 and the int cannot
      // overflow. It also refuses leading zeros beyond five digits.
      if (portPart->size() > 5) return std::nullopt;
      int port = 0;
      for (char c : *portPart) {
        if (!isDigit(c)) return std::nullopt;
        port = port * 10 + (c - '0');
      }
      if (port > 65535) return std::nullopt;
      url.port_ = rangeOf(*portPart);
      if (!portPart->empty()) url.portNumber_ = port;
    }
  }

  if (!validComponent(s.path, [](char c) { return isPchar(c) || c == '/'; })) return std::nullopt;
  // Without an authority a path may not begin with "//".
  if (!s.authority && s.path.starts_with("//")) return std::nullopt;
  url.path_ = rangeOf(s.path);
  auto queryChar = [](char c) { return isPchar(c) || c == '/' || c == '?'; };
  if (s.query) {
    if (!validComponent(*s.query, queryChar)) return std::nullopt;
    url.query_ = rangeOf(*s.query);
  }
  if (s.fragment) {
    if (!validComponent(*s.fragment, queryChar)) return std::nullopt;
    url.fragment_ = rangeOf(*s.fragment);
  }
  return url;
}

std::optional<URL> URL::parse(std::string_view reference, const URL& base) {
  Split r = split(reference);
  // A reference with its own scheme ignores the base and keeps its dot segments.
  if (r.scheme) return parse(reference);
  std::string out = base.scheme() + ":";
  auto appendAuthority = [&](std::string_view authority) {
    out += "//";
    out += authority;
  };
  std::string path;
  std::optional<std::string_view> query;
  if (r.authority) {
    appendAuthority(*r.authority);
    path = removeDotSegments(r.path);
    query = r.query;
  } else {
    Split b = split(base.text_);
    if (b.authority) appendAuthority(*b.authority);
    if (r.path.empty()) {
      path = std::string(b.path);
      query = r.query ? r.query : b.query;
    } else {
      if (r.path[0] == '/') {
        path = removeDotSegments(r.path);
      } else {
        std::string merged;
        if (b.authority && b.path.empty()) {
          merged = "/" + std::string(r.path);
        } else {
          // The reference replaces what follows the base's last slash: "../d" against "/a/b/c"
          // merges to "/a/b/../d" and resolves to "/a/d".
          std::size_t slash = b.path.rfind('/');
          merged = (slash == std::string_view::npos ? std::string()
                                                    : std::string(b.path.substr(0, slash + 1))) +
                   std::string(r.path);
        }
        path = removeDotSegments(merged);
      }
      query = r.query;
    }
  }
  out += path;
  if (query) out += "?" + std::string(*query);
  if (r.fragment) out += "#" + std::string(*r.fragment);
  // Parts of the reference have not been checked until here, so bad characters in it yield
  // nothing.
  return parse(out);
}

URL URL::fileURL(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p(path);
  if (!p.is_absolute()) {
    auto abs = std::filesystem::absolute(p, ec);
    if (!ec) p = abs;
  }
  std::string s = p.string();
  if (s.empty() || s[0] != '/') s = "/" + s;
  // "?" and "#" are not in kPathCharacters and get encoded, so a file name holding them cannot
  // start a query or fragment.
  auto url = parse("file://" + percentEncode(s, kPathCharacters));
  return *url;  // an encoded absolute path always parses
}

std::string URL::part(const Range& r) const {
  return text_.substr(r.begin, r.end - r.begin);
}

std::string URL::scheme() const {
  // Lowercased on reading, while text_ keeps the spelling given; comparisons such as isFileURL
  // therefore ignore case.
  return asciiLowercased(part(scheme_));
}

std::optional<std::string> URL::host() const {
  if (!host_.present) return std::nullopt;
  // Returned as written, with case and escapes kept, unlike user and password.
  return part(host_);
}
std::optional<int> URL::port() const {
  return portNumber_;
}
std::optional<std::string> URL::user() const {
  if (!user_.present) return std::nullopt;
  return percentDecode(part(user_));
}
std::optional<std::string> URL::password() const {
  if (!password_.present) return std::nullopt;
  return percentDecode(part(password_));
}
std::string URL::percentEncodedPath() const {
  return part(path_);
}

std::string URL::path() const {
  // parse has already checked the escapes, so the fallback to an empty string does not hide a bad
  // path.
  std::string p = percentDecode(part(path_)).value_or(std::string());
  // Drops one trailing slash, "/a/" to "/a", but leaves the root "/" alone.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::optional<std::string> URL::query() const {
  if (!query_.present) return std::nullopt;
  return part(query_);
}
std::optional<std::string> URL::fragment() const {
  if (!fragment_.present) return std::nullopt;
  return part(fragment_);
}

// No query gives nothing, an empty one an empty list. "a=1&b&c=" gives "1" for a, no value for b
// and an empty value for c.
std::optional<std::vector<URLQueryItem>> URL::queryItems() const {
  if (!query_.present) return std::nullopt;
  std::vector<URLQueryItem> items;
  std::string q = part(query_);
  if (q.empty()) return items;
  std::size_t start = 0;
  while (true) {
    std::size_t amp = q.find('&', start);
    std::string_view piece = std::string_view(q).substr(
        start, amp == std::string::npos ? std::string::npos : amp - start);
    URLQueryItem item;
    std::size_t eq = piece.find('=');
    // Decoding follows the splitting, so an escaped "&" or "=" stays part of its name or value.
    // Only the first "=" splits: "a=b=c" has the value "b=c".
    item.name = percentDecode(piece.substr(0, eq)).value_or(std::string());
    if (eq != std::string_view::npos) item.value = percentDecode(piece.substr(eq + 1));
    items.push_back(std::move(item));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return items;
}

bool URL::isFileURL() const {
  return scheme() == "file";
}

std::string URL::lastPathComponent() const {
  std::string p = path();
  if (p.empty() || p == "/") return p;
  // Without any slash, rfind gives npos and adding 1 wraps to 0, which returns the whole path.
  return p.substr(p.rfind('/') + 1);
}

std::string URL::pathExtension() const {
  std::string last = lastPathComponent();
  std::size_t dot = last.rfind('.');
  // A leading or final dot starts no extension: ".profile" and "a." have none, while "a.tar.gz"
  // has "gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return {};
  return last.substr(dot + 1);
}

// Takes the component unencoded, as a "%" in it is encoded again. Slashes inside it are kept, so
// "b/c" adds two segments, but leading ones are dropped: "/a" with "//b" gives "/a/b". Query and
// fragment stay in place.
URL URL::appendingPathComponent(std::string_view component) const {
  std::string p = part(path_);
  if (p.empty() || p.back() != '/') p += "/";
  std::string_view c = component;
  while (!c.empty() && c.front() == '/' && p.back() == '/') c.remove_prefix(1);
  p += percentEncode(c, kPathCharacters);
  std::string out = text_.substr(0, path_.begin) + p + text_.substr(path_.end);
  return *parse(out);  // the rest is unchanged and the new segment encoded
}

URL URL::deletingLastPathComponent() const {
  std::string p = part(path_);
  // A trailing slash is not a component of its own: "/a/b/" is cut to "/a/b" and then to "/a/".
  // The result keeps its final slash.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  std::size_t slash = p.rfind('/');
  p = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  if (p.empty() && host_.present) p = "/";
  std::string out = text_.substr(0, path_.begin) + p + text_.substr(path_.end);
  return *parse(out);
}

}  // namespace OrvantaPlatform
