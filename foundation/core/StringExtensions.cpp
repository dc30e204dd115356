/*
 * Implements the text helpers as free functions over a few shared internal steps. Most path
 * functions first normalise slashes and then cut at the last "/" or "."; the number readers go
 * from locale text to plain decimal text and from there to a double or an integer. Work that
 * depends on characters rather than bytes passes through UTF-16, the form ICU takes. The one piece
 * of shared mutable state is the file-size formatter, which is used under a lock.
 */
#include "orvanta/foundation/core/StringExtensions.h"

#include <unicode/ubrk.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <random>

#include "orvanta/platform/system/Bundle.h"

namespace OrvantaCore {

namespace {

// Collapses runs of "/" and drops a trailing one (but keeps a lone root).
std::string fixSlashes(std::string_view path) {
  // "/a//b/" becomes "/a/b", while "///" becomes "/": the size test keeps the root from being
  // emptied.
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Start of the last component of a fixed path.
std::size_t lastComponentStart(const std::string& fixed) {
  // With no slash the whole text is the component, so it starts at 0.
  auto slash = fixed.find_last_of('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// Position of the extension's "." in a fixed path, if it has an extension.
std::optional<std::size_t> extensionDot(const std::string& fixed) {
  if (fixed == "/") return std::nullopt;
  std::size_t start = lastComponentStart(fixed);
  auto dot = fixed.find_last_of('.');
  // A dot before the start belongs to a directory ("a.b/c"), and one at the start marks a hidden
  // name (".profile"); neither begins an extension.
  if (dot == std::string::npos || dot <= start) return std::nullopt;
  return dot;
}

// Converts in two passes, the first with no buffer just to learn the length. Invalid UTF-8 becomes
// U+FFFD instead of failing the call.
std::u16string toUTF16(std::string_view text) {
  std::u16string out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  // The measuring pass has no room to write, so a buffer overflow is its normal outcome and is not
  // treated as an error.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return out;
  out.resize(static_cast<std::size_t>(length));
  // ICU functions return at once when handed a failure status, so the expected overflow must be
  // cleared before the second pass.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) out.clear();
  return out;
}

// Mirrors toUTF16: measure, reset the status, convert. An unpaired surrogate is written as U+FFFD.
std::string toUTF8(const char16_t* text, int32_t length) {
  std::string out;
  if (length <= 0) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strToUTF8WithSub(nullptr, 0, &needed, text, length, 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return out;
  out.resize(static_cast<std::size_t>(needed));
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), needed, nullptr, text, length, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) out.clear();
  return out;
}

// The number's decimal text ("12", "-3.5", "1E+20") when the whole text parses.
std::optional<std::string> parseNumber(std::string_view text) {
  std::u16string utf16 = toUTF16(text);
  if (utf16.empty()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // A null locale means ICU's default locale, so the decimal separator accepted here follows the
  // user. The result is always written with ".", which is what the later from_chars calls expect.
  std::unique_ptr<UNumberFormat, decltype(&unum_close)> format(
      unum_open(UNUM_DECIMAL, nullptr, 0, nullptr, nullptr, &status), &unum_close);
  if (U_FAILURE(status) || !format) return std::nullopt;
  // With grouping off, "1,234" in an English locale stops at the comma and is then refused by the
  // position test.
  unum_setAttribute(format.get(), UNUM_GROUPING_USED, 0);
  int32_t position = 0;
  char decimal[128];
  int32_t n = unum_parseDecimal(format.get(), utf16.data(), static_cast<int32_t>(utf16.size()),
                                &position, decimal, sizeof decimal, &status);
  // ICU reports success after reading just a leading number, so "12abc" is caught by comparing the
  // end position with the text's length.
  if (U_FAILURE(status) || position != static_cast<int32_t>(utf16.size()) || n <= 0 ||
      n >= static_cast<int32_t>(sizeof decimal))
    return std::nullopt;
  return std::string(decimal, static_cast<std::size_t>(n));
}

std::optional<double> decimalToDouble(const std::string& decimal) {
  double d = 0;
  auto r = std::from_chars(decimal.data(), decimal.data() + decimal.size(), d);
  // from_chars leaves d untouched when out of range, so the result is rebuilt from the text:
  // "-1E+400" gives minus infinity and "1E-400" gives 0.
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: an infinity or zero of the right sign.
    bool negative = decimal.starts_with('-');
    bool tiny = decimal.find("E-") != std::string::npos;
    return tiny ? (negative ? -0.0 : 0.0)
                : (negative ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity());
  }
  if (r.ec != std::errc() || r.ptr != decimal.data() + decimal.size()) return std::nullopt;
  return d;
}

// Whole numbers and numbers with a fraction or exponent take separate routes; "-3.5" goes through
// a double and becomes -3.
template <class I>
std::optional<I> decimalToInteger(const std::string& decimal) {
  // Plain digits skip the double, which has 53 bits of precision and would turn 9007199254740993
  // into 9007199254740992.
  if (decimal.find_first_of(".eE") == std::string::npos) {
    I value = 0;
    auto r = std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
    if (r.ec == std::errc() && r.ptr == decimal.data() + decimal.size()) return value;
    return std::nullopt;
  }
  auto d = decimalToDouble(decimal);
  // Infinity has to go before the cast below, since converting an out-of-range double to an
  // integer is undefined.
  if (!d || !std::isfinite(*d)) return std::nullopt;
  double t = std::trunc(*d);
  // Both bounds are powers of two, so exact as doubles.
  constexpr double lower = static_cast<double>(std::numeric_limits<I>::min());
  // The largest 64-bit integer has no exact double, so the limit is one past it, 2^63, and the
  // test excludes it with >=.
  constexpr double upper = -lower;
  if (t < lower || t >= upper) return std::nullopt;
  return static_cast<I>(t);
}

// The platform's file-style byte-count formatter: one per process, configured
// on each use; the lock keeps concurrent callers apart.
class ByteCountFormatter {
 public:
  enum class CountStyle { file, memory, decimal, binary };
  CountStyle countStyle = CountStyle::file;
  bool includesUnit = true;

  std::string string(std::int64_t count) const {
    const double base =
        (countStyle == CountStyle::memory || countStyle == CountStyle::binary) ? 1024.0 : 1000.0;
    if (count == 0) return includesUnit ? "Zero KB" : "0";
    static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    // Working on a double magnitude avoids negating the smallest 64-bit integer, which would
    // overflow; the sign is put back at the end.
    const double magnitude = std::fabs(static_cast<double>(count));
    if (magnitude < base) {
      std::string number = std::to_string(count);
      if (!includesUnit) return number;
      return number + (magnitude == 1 ? " byte" : " bytes");
    }
    int unit = 0;
    double scaled = magnitude;
    while (scaled >= base && unit < 6) {
      scaled /= base;
      ++unit;
    }
    // Rounding can reach the next unit, so it runs again after a step up. For 999999, 999.999 KB
    // rounds to 1000, which becomes 0.999999 MB, then 1.0, and prints as "1 MB".
    for (;;) {
      // Kilobytes show no decimals, megabytes up to one and larger units up to two.
      int decimals = unit == 1 ? 0 : unit == 2 ? 1 : 2;
      double factor = std::pow(10.0, decimals);
      // Under the default rounding mode, 2500 bytes is 2.5 and prints "2 KB", while 3500 prints "4
      // KB".
      double rounded = std::nearbyint(scaled * factor) / factor;  // ties to even
      if (rounded >= base && unit < 6) {
        scaled /= base;
        ++unit;
        continue;
      }
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*f", decimals, rounded);
      std::string number = buf;
      // The zeros are stripped only after a point, so "1.50" shortens to "1.5" but "100" keeps its
      // zeros.
      if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
      }
      if (count < 0) number.insert(0, "-");
      return includesUnit ? number + " " + units[unit] : number;
    }
  }
};

}  // namespace

// "/a/b/" gives "b" and "" gives "".
std::string lastPathComponent(std::string_view path) {
  std::string fixed = fixSlashes(path);
  if (fixed == "/") return fixed;
  return fixed.substr(lastComponentStart(fixed));
}

std::string pathExtension(std::string_view path) {
  std::string fixed = fixSlashes(path);
  auto dot = extensionDot(fixed);
  return dot ? fixed.substr(*dot + 1) : std::string();
}

std::string stringByDeletingLastPathComponent(std::string_view path) {
  std::string fixed = fixSlashes(path);
  if (fixed == "/") return fixed;
  auto slash = fixed.find_last_of('/');
  // A lone name has no parent and gives "", while "/a" gives the root; the two cases keep relative
  // and absolute paths apart.
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return fixed.substr(0, slash);
}

std::string stringByDeletingPathExtension(std::string_view path) {
  std::string fixed = fixSlashes(path);
  auto dot = extensionDot(fixed);
  return dot ? fixed.substr(0, *dot) : fixed;
}

// Reads the raw path, because fixSlashes would drop the trailing slash that counts here. "/a//b/"
// gives "/", "a", "b", "/".
std::vector<std::string> pathComponents(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  if (path.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) out.emplace_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  // A path made of slashes alone, such as "//", has already given its root and must not give a
  // second one.
  if (path.size() > 1 && path.back() == '/' &&
      path.find_first_not_of('/') != std::string_view::npos)
    out.emplace_back("/");
  return out;
}

std::string stringByAppendingPathComponent(std::string_view path, std::string_view component) {
  // Joining to an empty path would put a "/" in front and make a relative component absolute.
  if (path.empty()) return fixSlashes(component);
  if (component.empty()) return fixSlashes(path);
  std::string joined(path);
  joined += '/';
  joined += component;
  // Also merges slashes that either side brought along: "a/" and "/b" give "a/b".
  return fixSlashes(joined);
}

std::optional<std::string> stringByAppendingPathExtension(std::string_view path,
                                                          std::string_view extension) {
  if (extension.find('/') != std::string_view::npos) return std::nullopt;
  std::string fixed = fixSlashes(path);
  if (fixed.empty() || fixed == "/") return std::nullopt;
  return fixed + "." + std::string(extension);
}

std::optional<double> doubleValue(std::string_view text) {
  auto decimal = parseNumber(text);
  if (!decimal) return std::nullopt;
  return decimalToDouble(*decimal);
}

std::optional<std::int32_t> intValue(std::string_view text) {
  auto decimal = parseNumber(text);
  if (!decimal) return std::nullopt;
  return decimalToInteger<std::int32_t>(*decimal);
}

std::optional<std::int64_t> integerValue(std::string_view text) {
  auto decimal = parseNumber(text);
  if (!decimal) return std::nullopt;
  return decimalToInteger<std::int64_t>(*decimal);
}

// Counts by ICU character boundaries, so a letter with its combining marks or a joined emoji is
// not split. The trailing text comes on top of maxLength.
std::string truncate(std::string_view text, long maxLength, std::string_view trailing) {
  std::u16string utf16 = toUTF16(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
      ubrk_open(UBRK_CHARACTER, nullptr, utf16.data(), static_cast<int32_t>(utf16.size()), &status),
      &ubrk_close);
  if (U_FAILURE(status) || !breaks) return std::string(text);
  long wanted = std::max(0L, maxLength);
  long count = 0;
  int32_t cut = 0;
  // Each step lands just after one character. The loop runs on past the cut because the total
  // decides whether anything is shortened: "hello" with 2 cuts at offset 2, then counts 5.
  for (int32_t b = ubrk_next(breaks.get()); b != UBRK_DONE; b = ubrk_next(breaks.get())) {
    ++count;
    if (count == wanted) cut = b;
  }
  if (maxLength >= count) return std::string(text);
  return toUTF8(utf16.data(), cut) + std::string(trailing);
}

// "My file (1).txt" becomes "My-file-1-txt". It works on bytes, so the two bytes of "é" form one
// run and give one "-".
std::string fileNameEncodedString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (char c : text) {
    bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (kept) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '-';
      inRun = true;
    }
  }
  return out;
}

std::string localized(std::string_view text, std::string_view, std::string_view value) {
  auto main = OrvantaPlatform::Bundle::main();
  if (!main) return value.empty() ? std::string(text) : std::string(value);
  return main->localizedString(text, value);
}

std::string randomStringWithLength(long n) {
  static constexpr std::string_view letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (n <= 0) return "";
  std::random_device source;
  // Both ends of the distribution are inclusive, hence the size less one.
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) out += letters[pick(source)];
  return out;
}

char16_t randomCharacter(std::string_view text) {
  std::u16string utf16 = toUTF16(text);
  // An empty text would make size() - 1 wrap round to a huge upper bound.
  if (utf16.empty()) return 0;
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, utf16.size() - 1);
  return utf16[pick(source)];
}

std::string prettyFormatFileSize(std::int64_t bytes) {
  static std::mutex lock;
  static ByteCountFormatter formatter;
  // Held through formatting as well as setup, so no other caller can change the shared settings in
  // between.
  std::lock_guard guard(lock);
  formatter.countStyle = ByteCountFormatter::CountStyle::file;
  formatter.includesUnit = true;
  return formatter.string(bytes);
}

}  // namespace OrvantaCore
