#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/data/Value.h"

namespace OrvantaCore {

// The service's timestamp texts to dates and back. The formatters are made
// once, on first use, and shared by every thread.
class TQDateParser {
 public:
  TQDateParser() = delete;

  // Without its apostrophes, the text read as the first of these shapes that
  // fits it whole: "yyyy-MM-dd'T'HH:mm:ss" (local time), the same with a
  // "+HHMM" offset, "yyyy-MM-dd" (local midnight), "yyyy-MM-dd'T'HH:mm:ss"
  // in UTC, ISO 8601 internet date and time. A text longer than any of them
  // can be (past its leading white space) gives nothing without being read.
  static std::optional<OrvantaPlatform::Date> dateFromString(std::string_view text);
  // "yyyy-MM-dd'T'HH:mm:ssZ" in the default zone (2024-03-05T14:07:09+0100);
  // nothing for a date that cannot be written (not a number, infinite, out
  // of the calendar's range).
  static std::optional<std::string> stringFromDate(std::optional<OrvantaPlatform::Date> date);
  // A GMT "yyyy-MM-dd HH:mm:ss" text (any " Etc/GMT" removed) as the same
  // wall-clock pattern in the default zone.
  static std::optional<std::string> localTimezoneDateStringFromGMT(
      std::optional<std::string_view> text);
  // A GMT "yyyy-MM-dd HH:mm:ss" text, any " Etc/GMT" removed.
  static std::optional<OrvantaPlatform::Date> gmtDateFromGMTString(
      std::optional<std::string_view> text);
  // Medium date and time styles in the current locale and the default zone.
  static std::optional<std::string> prettyStringFromDate(std::optional<OrvantaPlatform::Date> date);
};

}  // namespace OrvantaCore
