#include "orvanta/foundation/core/FormatArgument.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace OrvantaCore {

namespace {

// Keeps a stray "%9999999d" from asking for a huge buffer.
constexpr int kMaxWidth = 4096;

// Gives the shortest digits that read back as the same double, so 0.1 stays "0.1" and 5.0 becomes
// "5".
std::string doubleText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

struct Spec {
  std::string flags;
  std::optional<int> width;
  std::optional<int> precision;
  char conversion = 0;
};

// The value's type must match length and conversion: long long types with "ll", double with an
// empty length. Flags "0", width 5 and 'd' build "%05lld", which turns 42 into "00042".
std::string printfText(const Spec& spec, const char* length, char conversion, auto value) {
  std::string f = "%" + spec.flags;
  if (spec.width) f += std::to_string(*spec.width);
  if (spec.precision) f += "." + std::to_string(*spec.precision);
  f += length;
  f += conversion;
  // The first call only measures. A count of zero is valid, as for "%.0d" with 0.
  int n = std::snprintf(nullptr, 0, f.c_str(), value);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, f.c_str(), value);
  return out;
}

// Width and "-" for text conversions; precision cuts whole UTF-8 characters.
std::string padText(const Spec& spec, std::string text, bool usePrecision) {
  // Precision is a byte limit, moved back to the start of a character. "aé" has three bytes, so a
  // precision of 2 would split the second character and only "a" is kept.
  if (usePrecision && spec.precision && text.size() > static_cast<std::size_t>(*spec.precision)) {
    std::size_t cut = static_cast<std::size_t>(*spec.precision);
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  // Width counts bytes as well, and the fill is spaces even when the "0" flag is set.
  if (spec.width && text.size() < static_cast<std::size_t>(*spec.width)) {
    std::string pad(static_cast<std::size_t>(*spec.width) - text.size(), ' ');
    text = spec.flags.find('-') != std::string::npos ? text + pad : pad + text;
  }
  return text;
}

std::optional<std::int64_t> asSigned(const FormatArgument::Storage& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  // Values above the signed maximum wrap, so 18446744073709551615 becomes -1.
  if (auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<std::int64_t>(*u);
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto* d = std::get_if<double>(&v)) {
    // Only reals that fit convert; the rest keep their own text.
    if (std::isfinite(*d) && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
      return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> asUnsigned(const FormatArgument::Storage& v) {
  if (auto* u = std::get_if<std::uint64_t>(&v)) return *u;
  // Checked before asSigned because reals from 2^63 up to 2^64 fit only here.
  if (auto* d = std::get_if<double>(&v)) {
    if (std::isfinite(*d) && *d >= 0 && *d < 18446744073709551616.0)
      return static_cast<std::uint64_t>(*d);
  }
  // Negative values wrap as in C: -1 under %x prints sixteen f digits.
  if (auto i = asSigned(v)) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<double> asDouble(const FormatArgument::Storage& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

// Expects a valid code point; render checks the range before calling. 0x20AC takes the three-byte
// branch and becomes E2 82 AC.
void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string render(const Spec& spec, const FormatArgument& arg) {
  const auto& v = arg.storage();
  switch (spec.conversion) {
    case '@':
      return padText(spec, arg.description(), false);
    case 's':
      return padText(spec, arg.description(), true);
    case 'd':
    case 'i':
      if (auto i = asSigned(v))
        return printfText(spec, "ll", spec.conversion, static_cast<long long>(*i));
      break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      if (auto u = asUnsigned(v))
        return printfText(spec, "ll", spec.conversion, static_cast<unsigned long long>(*u));
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (auto d = asDouble(v)) return printfText(spec, "", spec.conversion, *d);
      break;
    case 'c':
    case 'C':
      // Surrogates and values above 0x10FFFF have no UTF-8 form, so they fall through to the
      // description: 0xD800 prints as "55296".
      if (auto u = asUnsigned(v); u && *u <= 0x10FFFF && (*u < 0xD800 || *u > 0xDFFF)) {
        std::string text;
        appendUTF8(text, static_cast<std::uint32_t>(*u));
        return padText(spec, text, false);
      }
      break;
    case 'p':
      // The digits use an empty Spec so that padding is applied after "0x" is added: 255 with
      // width 8 gives four spaces and "0xff".
      if (auto u = asUnsigned(v))
        return padText(
            spec,
            printfText(Spec{}, "ll", 'x', static_cast<unsigned long long>(*u)).insert(0, "0x"),
            false);
      break;
  }
  // Reached when the argument can't be converted, such as a string under %d. Width still applies,
  // precision doesn't.
  return padText(spec, arg.description(), false);
}

// Keep this list in step with the cases in render; a letter missing here is copied as literal text
// and takes no argument.
bool isConversion(char c) {
  return std::string_view("@sdiuxXofFeEgGaAcCp").find(c) != std::string_view::npos;
}

// Leaves j alone when no digit is there. Capping at each step also prevents int overflow, since
// the largest intermediate value is 4096 * 10 + 9, and the remaining digits are still consumed.
std::optional<int> readNumber(std::string_view f, std::size_t& j) {
  if (j >= f.size() || f[j] < '0' || f[j] > '9') return std::nullopt;
  int n = 0;
  while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
    n = std::min(kMaxWidth, n * 10 + (f[j] - '0'));
    ++j;
  }
  return n;
}

}  // namespace

FormatArgument::FormatArgument(const OrvantaPlatform::Value& value) {
  if (const std::string* s = value.asString())
    v_ = *s;
  else
    v_ = value.toJSON();
}

// A char argument was stored as its code, so 'A' reads as "65" here.
std::string FormatArgument::description() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return "(null)";
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>)
          return doubleText(x);
        else if constexpr (std::is_same_v<T, std::string>)
          return x;
        else
          return std::to_string(x);
      },
      v_);
}

std::string formatString(std::string_view f, std::span<const FormatArgument> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  std::size_t nextArg = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    std::size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    std::size_t j = pct + 1;
    if (j < f.size() && f[j] == '%') {
      out += '%';
      i = j + 1;
      continue;
    }
    Spec spec;
    std::optional<std::size_t> position;
    {
      std::size_t k = j;
      // Reads ahead with k and moves j only if "$" follows. "%2$@" selects index 1, while in
      // "%05d" the digits are read again as flag "0" and width 5.
      if (auto n = readNumber(f, k); n && k < f.size() && f[k] == '$' && *n > 0) {
        position = static_cast<std::size_t>(*n - 1);
        j = k + 1;
      }
    }
    while (j < f.size() && std::string_view("-+ 0#'").find(f[j]) != std::string_view::npos)
      spec.flags += f[j++];
    spec.width = readNumber(f, j);
    if (j < f.size() && f[j] == '.') {
      ++j;
      // A dot without digits means precision 0, as in printf.
      spec.precision = readNumber(f, j).value_or(0);
    }
    while (j < f.size() && std::string_view("hlqLztj").find(f[j]) != std::string_view::npos) ++j;
    // The format ended inside a conversion, so the rest is copied from its "%" on.
    if (j >= f.size()) {
      out.append(f.substr(pct));
      break;
    }
    spec.conversion = f[j];
    std::string_view written = f.substr(pct, j + 1 - pct);
    i = j + 1;
    // Checked before an argument is taken: "%y %d" with the argument 7 gives "%y 7".
    if (!isConversion(spec.conversion)) {
      out.append(written);
      continue;
    }
    // A position leaves nextArg alone, so "%2$@ %@" with a and b gives "b a".
    std::size_t index = position ? *position : nextArg++;
    if (index >= args.size()) {
      out.append(written);
      continue;
    }
    out += render(spec, args[index]);
  }
  return out;
}

}  // namespace OrvantaCore
