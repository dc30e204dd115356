#include "orvanta/foundation/core/LogMessage.h"

#include "orvanta/platform/data/PropertyList.h"

namespace OrvantaCore {

using OrvantaPlatform::Array;
using OrvantaPlatform::Data;
using OrvantaPlatform::LogType;
using OrvantaPlatform::Map;
using OrvantaPlatform::Result;
using OrvantaPlatform::Value;

namespace {
constexpr const char* kErrorDomain = "OrvantaCore.LogMessage";

OrvantaPlatform::ErrorPtr decodeError(std::string_view what) {
  return OrvantaPlatform::makeError(kErrorDomain, 1,
                                    "Cannot decode log message: " + std::string(what));
}
}  // namespace

std::uint8_t LogMessage::typeNumber(LogType type) {
  switch (type) {
    case LogType::Default:
      return 0;
    case LogType::Info:
      return 1;
    case LogType::Debug:
      return 2;
    case LogType::Error:
      return 16;
    case LogType::Fault:
      return 17;
  }
  // Reached only by a value that is none of the enumerators; it then counts as the default type.
  return 0;
}

Value LogMessage::toValue() const {
  return Map{{"date", date},
             {"message", message},
             {"category", category},
             {"type", static_cast<int>(type)}};
}

Result<LogMessage> LogMessage::fromValue(const Value& value) {
  if (!value.isMap()) return decodeError("not a dictionary");
  LogMessage m;
  const Value* date = value.get("date");
  if (!date || !date->asDate()) return decodeError("date");
  m.date = *date->asDate();
  const Value* message = value.get("message");
  if (!message || !message->asString()) return decodeError("message");
  m.message = *message->asString();
  const Value* category = value.get("category");
  if (!category || !category->asString()) return decodeError("category");
  m.category = *category->asString();
  const Value* type = value.get("type");
  auto number = type ? type->asInteger() : std::nullopt;
  // The range is tested before narrowing to eight bits: 300 is refused here, where the cast alone
  // would turn it into 44.
  if (!number || *number < 0 || *number > 255) return decodeError("type");
  m.type = static_cast<std::uint8_t>(*number);
  return m;
}

Result<Data> LogMessage::encodeList(const std::vector<LogMessage>& list) {
  Array items;
  items.reserve(list.size());
  for (const auto& m : list) items.push_back(m.toValue());
  return OrvantaPlatform::PropertyList::serialize(Value(std::move(items)),
                                                  OrvantaPlatform::PropertyListFormat::Binary);
}

Result<std::vector<LogMessage>> LogMessage::decodeList(const Data& bytes) {
  auto parsed = OrvantaPlatform::PropertyList::parse(bytes);
  if (!parsed) return parsed.error();
  const Array* items = parsed->asArray();
  if (!items) return decodeError("not an array");
  std::vector<LogMessage> list;
  list.reserve(items->size());
  for (const auto& item : *items) {
    auto m = fromValue(item);
    // One bad entry fails the whole list; the entries decoded before it are dropped, and the
    // caller gets that entry's error.
    if (!m) return m.error();
    list.push_back(std::move(*m));
  }
  return list;
}

}  // namespace OrvantaCore
