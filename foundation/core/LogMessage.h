#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaCore {

// One entry of the logger's history.
struct LogMessage {
  OrvantaPlatform::Date date;
  std::string message;
  std::string category;
  // The system log's own type number: default 0, info 1, debug 2, error 16,
  // fault 17.
  std::uint8_t type = 0;

  bool operator==(const LogMessage&) const = default;

  static std::uint8_t typeNumber(OrvantaPlatform::LogType type);

  // A map under "date", "message", "category" and "type".
  OrvantaPlatform::Value toValue() const;
  // Fails when one of the four keys is missing or holds another kind of
  // value; other keys are ignored.
  static OrvantaPlatform::Result<LogMessage> fromValue(const OrvantaPlatform::Value& value);

  // The archived history: a property list holding an array of entries.
  static OrvantaPlatform::Result<OrvantaPlatform::Data> encodeList(
      const std::vector<LogMessage>& list);
  static OrvantaPlatform::Result<std::vector<LogMessage>> decodeList(
      const OrvantaPlatform::Data& bytes);
};

}  // namespace OrvantaCore
