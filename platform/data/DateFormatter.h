#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/data/Value.h"

namespace OrvantaPlatform {

// The process's default time zone, ICU's (from TZ or the system) until set.
class TimeZone {
 public:
  TimeZone() = delete;
  static std::string defaultIdentifier();
  // False, changing nothing, for an identifier ICU does not know.
  static bool setDefault(std::string_view identifier);
};

// Dates to texts and back through ICU, in the manner of the original
// platform's date formatter. Parsing is strict (leniency off) and must use the
// whole text. A formatter without a time zone of its own follows the
// process's default zone at each use. Safe to share between threads: each
// call holds the formatter's lock (ICU's formatters are not thread-safe).
class DateFormatter {
 public:
  enum class Style { None, Short, Medium, Long, Full };

  // A Unicode (TR 35) pattern in a locale ("en_US_POSIX"); nothing when ICU
  // refuses the pattern, the locale or the zone.
  static std::unique_ptr<DateFormatter> withPattern(std::string_view pattern,
                                                    std::string_view locale,
                                                    std::optional<std::string> timeZone = {});
  // Date and time styles in the current locale.
  static std::unique_ptr<DateFormatter> withStyles(Style dateStyle, Style timeStyle,
                                                   std::optional<std::string> timeZone = {});
  // ISO 8601 internet date and time ("2024-03-05T14:07:09Z", with "Z" or a
  // "+01:00" offset), written in GMT.
  static std::unique_ptr<DateFormatter> iso8601();

  ~DateFormatter();
  DateFormatter(const DateFormatter&) = delete;
  DateFormatter& operator=(const DateFormatter&) = delete;

  std::optional<Date> date(std::string_view text) const;
  // How many characters (code points) of text a parse reads: those after the
  // leading white space and direction marks that it skips.
  static std::size_t parsedLength(std::string_view text);
  // Nothing for a date the calendar cannot hold: not a number, infinite, or
  // more than about 5.8 million years from 1970 either way.
  std::optional<std::string> string(Date date) const;

 private:
  struct Impl;
  explicit DateFormatter(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace OrvantaPlatform
