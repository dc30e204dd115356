/*
 * Wraps an ICU date format together with a mutex and a record of the time zone it was last given.
 * The factories build the format and pass it to Impl::make(), which sets strict parsing and the
 * zone, and they return null if any step fails. Each later parse or format takes the mutex,
 * catches up with the process's default zone if the formatter follows it, and then calls ICU.
 */
#include "orvanta/platform/data/DateFormatter.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace OrvantaPlatform {

namespace {

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString fromUTF8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// Nothing for an identifier ICU does not know (it would fall back to GMT).
std::unique_ptr<icu::TimeZone> makeZone(std::string_view identifier) {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(fromUTF8(identifier)));
  icu::UnicodeString id;
  // ICU answers a bad identifier with a zone carrying the unknown ID rather than with null, so the
  // ID has to be checked.
  if (!zone || zone->getID(id) == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) return nullptr;
  return zone;
}

icu::DateFormat::EStyle icuStyle(DateFormatter::Style style) {
  switch (style) {
    case DateFormatter::Style::None:
      return icu::DateFormat::kNone;
    case DateFormatter::Style::Short:
      return icu::DateFormat::kShort;
    case DateFormatter::Style::Medium:
      return icu::DateFormat::kMedium;
    case DateFormatter::Style::Long:
      return icu::DateFormat::kLong;
    case DateFormatter::Style::Full:
      return icu::DateFormat::kFull;
  }
  return icu::DateFormat::kNone;
}

}  // namespace

std::string TimeZone::defaultIdentifier() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  return zone ? toUTF8(zone->getID(id)) : std::string("GMT");
}

// ICU takes ownership of the zone, hence release(). Formatters that follow the default notice the
// change at their next use.
bool TimeZone::setDefault(std::string_view identifier) {
  auto zone = makeZone(identifier);
  if (!zone) return false;
  icu::TimeZone::adoptDefault(zone.release());
  return true;
}

struct DateFormatter::Impl {
  std::mutex mutex;
  std::unique_ptr<icu::DateFormat> format;
  // Set: the formatter's own zone. Empty: it follows the default zone, and
  // appliedZone names the one it was last given.
  bool followsDefault = false;
  // Empty until the first use, so that use always applies the default zone.
  std::string appliedZone;

  // Called with mutex held.
  void followDefaultZone() {
    // Compares identifiers first, so the format is touched only when the default changed. If no
    // zone can be made for the new identifier, the format keeps its old one, and the identifier is
    // still recorded so that the attempt is not repeated at each call.
    if (!followsDefault) return;
    std::string current = TimeZone::defaultIdentifier();
    if (current == appliedZone) return;
    if (auto zone = makeZone(current)) format->adoptTimeZone(zone.release());
    appliedZone = std::move(current);
  }

  static std::unique_ptr<Impl> make(std::unique_ptr<icu::DateFormat> format,
                                    const std::optional<std::string>& timeZone);
};

// Null for a null format or an unknown zone. Without a zone of its own, the format gets one at its
// first use, not here.
std::unique_ptr<DateFormatter::Impl> DateFormatter::Impl::make(
    std::unique_ptr<icu::DateFormat> format, const std::optional<std::string>& timeZone) {
  if (!format) return nullptr;
  format->setLenient(false);
  auto impl = std::make_unique<DateFormatter::Impl>();
  if (timeZone) {
    auto zone = makeZone(*timeZone);
    if (!zone) return nullptr;
    format->adoptTimeZone(zone.release());
  } else {
    impl->followsDefault = true;
  }
  impl->format = std::move(format);
  return impl;
}

DateFormatter::DateFormatter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DateFormatter::~DateFormatter() = default;

std::unique_ptr<DateFormatter> DateFormatter::withPattern(std::string_view pattern,
                                                          std::string_view locale,
                                                          std::optional<std::string> timeZone) {
  UErrorCode status = U_ZERO_ERROR;
  // The view need not end in a null character, so it is copied into a string, which lives until
  // the constructor has returned.
  const icu::Locale icuLocale(std::string(locale).c_str());
  if (icuLocale.isBogus()) return nullptr;
  auto format = std::make_unique<icu::SimpleDateFormat>(fromUTF8(pattern), icuLocale, status);
  if (U_FAILURE(status)) return nullptr;
  auto impl = Impl::make(std::move(format), timeZone);
  if (!impl) return nullptr;
  return std::unique_ptr<DateFormatter>(new DateFormatter(std::move(impl)));
}

std::unique_ptr<DateFormatter> DateFormatter::withStyles(Style dateStyle, Style timeStyle,
                                                         std::optional<std::string> timeZone) {
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
      icuStyle(dateStyle), icuStyle(timeStyle), icu::Locale::getDefault()));
  auto impl = Impl::make(std::move(format), timeZone);
  if (!impl) return nullptr;
  return std::unique_ptr<DateFormatter>(new DateFormatter(std::move(impl)));
}

std::unique_ptr<DateFormatter> DateFormatter::iso8601() {
  // The fixed locale keeps the output independent of the user's regional settings. The quotes make
  // T literal text.
  return withPattern("yyyy-MM-dd'T'HH:mm:ssXXXXX", "en_US_POSIX", std::string("GMT"));
}

std::optional<Date> DateFormatter::date(std::string_view text) const {
  const icu::UnicodeString input = fromUTF8(text);
  std::lock_guard lock(impl_->mutex);
  impl_->followDefaultZone();
  icu::ParsePosition position(0);
  const UDate parsed = impl_->format->parse(input, position);
  // Both positions count UTF-16 units. For "2024-03-05T14:07:09Zx" the ISO 8601 format stops at 20
  // while the input is 21 long, so the trailing character makes the result empty.
  if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
  // ICU counts in milliseconds and Date in seconds: 1500 becomes 1.5.
  return Date{parsed / 1000.0};
}

// Only leading characters are skipped; once one has counted, later white space counts too. "  5
// March" gives 7: the two leading spaces are dropped and the inner one is kept.
std::size_t DateFormatter::parsedLength(std::string_view text) {
  // What ICU's parse skips before the first field.
  auto skipped = [](UChar32 c) {
    return u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_PATTERN_WHITE_SPACE) ||
           u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // U8_NEXT is used here with 32-bit indexes, so a longer text is counted only up to INT32_MAX
  // bytes.
  const auto size = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t at = 0;
  std::size_t length = 0;
  while (at < size) {
    UChar32 c;
    U8_NEXT(bytes, at, size, c);
    // A negative c marks malformed UTF-8. It counts as one character and ends the skipping, and is
    // tested first so that skipped() sees only valid code points.
    if (length > 0 || c < 0 || !skipped(c)) ++length;
  }
  return length;
}

std::optional<std::string> DateFormatter::string(Date date) const {
  // ICU writes a garbled text for a date that is not a number; one out of
  // the calendar's range fails the formatting.
  if (!std::isfinite(date.secondsSince1970)) return std::nullopt;
  icu::UnicodeString out;
  UErrorCode status = U_ZERO_ERROR;
  std::lock_guard lock(impl_->mutex);
  impl_->followDefaultZone();
  impl_->format->format(date.secondsSince1970 * 1000.0, out, nullptr, status);
  if (U_FAILURE(status)) return std::nullopt;
  return toUTF8(out);
}

}  // namespace OrvantaPlatform
