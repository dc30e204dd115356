#include "orvanta/foundation/core/TQDateParser.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "orvanta/platform/data/DateFormatter.h"

namespace OrvantaCore {

using OrvantaPlatform::Date;
using OrvantaPlatform::DateFormatter;

namespace {

constexpr const char* kPOSIX = "en_US_POSIX";

// The most characters a text of any of the forms read here can have past
// its leading white space: a year of up to seven digits (the calendar ends
// in 5828963), "-MM-ddTHH:mm:ss" and the longest offset ICU reads,
// "GMT+hh:mm:ss". A longer text is not parsed: ICU's time grows with the
// square of a run of digits.
constexpr std::size_t kLongestForm = 7 + 15 + 12;

bool tooLongForAnyForm(std::string_view text) {
  return DateFormatter::parsedLength(text) > kLongestForm;
}

// Each formatter is made on first use (thread-safe static initialisation)
// and never changed afterwards. Those without a zone of their own follow the
// process's default zone.
const DateFormatter& localDateTime() {
  static const auto f = DateFormatter::withPattern("yyyy-MM-dd'T'HH:mm:ss", kPOSIX);
  return *f;
}
const DateFormatter& offsetDateTime() {
  static const auto f = DateFormatter::withPattern("yyyy-MM-dd'T'HH:mm:ssZ", kPOSIX);
  return *f;
}
const DateFormatter& localDate() {
  static const auto f = DateFormatter::withPattern("yyyy-MM-dd", kPOSIX);
  return *f;
}
const DateFormatter& utcDateTime() {
  static const auto f =
      DateFormatter::withPattern("yyyy-MM-dd'T'HH:mm:ss", kPOSIX, std::string("UTC"));
  return *f;
}
const DateFormatter& iso8601() {
  static const auto f = DateFormatter::iso8601();
  return *f;
}
const DateFormatter& gmtWallClock() {
  static const auto f =
      DateFormatter::withPattern("yyyy-MM-dd HH:mm:ss", kPOSIX, std::string("GMT"));
  return *f;
}
const DateFormatter& localWallClock() {
  static const auto f = DateFormatter::withPattern("yyyy-MM-dd HH:mm:ss", kPOSIX);
  return *f;
}
const DateFormatter& pretty() {
  static const auto f =
      DateFormatter::withStyles(DateFormatter::Style::Medium, DateFormatter::Style::Medium);
  return *f;
}

std::string removingAll(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(what, start)) != std::string_view::npos;
       start = at + what.size())
    out.append(text.substr(start, at - start));
  out.append(text.substr(start));
  return out;
}

std::optional<Date> parseGMT(std::string_view text) {
  const std::string cleaned = removingAll(text, " Etc/GMT");
  if (tooLongForAnyForm(cleaned)) return std::nullopt;
  return gmtWallClock().date(cleaned);
}

}  // namespace

std::optional<Date> TQDateParser::dateFromString(std::string_view text) {
  const std::string cleaned = removingAll(text, "'");
  if (tooLongForAnyForm(cleaned)) return std::nullopt;
  // A timestamp without a zone is local time, as the service's own clients
  // read it; only when that fails (a wall-clock time the local zone skips)
  // does the UTC reading get its turn.
  for (const DateFormatter* format :
       {&localDateTime(), &offsetDateTime(), &localDate(), &utcDateTime(), &iso8601()})
    if (auto date = format->date(cleaned)) return date;
  return std::nullopt;
}

std::optional<std::string> TQDateParser::stringFromDate(std::optional<Date> date) {
  if (!date) return std::nullopt;
  return offsetDateTime().string(*date);
}

std::optional<std::string> TQDateParser::localTimezoneDateStringFromGMT(
    std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto date = parseGMT(*text);
  if (!date) return std::nullopt;
  return localWallClock().string(*date);
}

std::optional<Date> TQDateParser::gmtDateFromGMTString(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return parseGMT(*text);
}

std::optional<std::string> TQDateParser::prettyStringFromDate(std::optional<Date> date) {
  if (!date) return std::nullopt;
  return pretty().string(*date);
}

}  // namespace OrvantaCore
