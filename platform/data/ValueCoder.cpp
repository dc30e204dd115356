/*
 * Turns a Value tree into JSON or property-list bytes and back; the coders differ in how a date
 * makes the trip. The JSON side rewrites dates as numbers before encoding, and decode leaves them
 * as numbers until a caller asks date() about a particular node. The property-list side hands the
 * tree to PropertyList unchanged, in the format chosen at construction.
 */
#include "orvanta/platform/data/ValueCoder.h"

#include <string>
#include <utility>

namespace OrvantaPlatform {

namespace {

// The tree with every date replaced by its seconds since the reference date.
Value withReferenceDates(const Value& value) {
  // Recurses through arrays and maps into a fresh copy, so the caller's tree keeps its dates.
  switch (value.type()) {
    case Value::Type::Date:
      return Value(value.asDate()->secondsSince1970 - Date::kReferenceDateOffset);
    case Value::Type::Array: {
      Array out;
      out.reserve(value.asArray()->size());
      for (const Value& item : *value.asArray()) out.push_back(withReferenceDates(item));
      return Value(std::move(out));
    }
    case Value::Type::Map: {
      Map out;
      for (const auto& [key, item] : *value.asMap()) out.set(key, withReferenceDates(item));
      return Value(std::move(out));
    }
    default:
      return value;
  }
}

}  // namespace

Result<Data> JSONCoder::encode(const Value& value) const {
  std::string text = withReferenceDates(value).toJSON();
  return Data(text.begin(), text.end());
}

Result<Value> JSONCoder::decode(const Data& data) const {
  return Value::fromJSON(data);
}

std::optional<Date> JSONCoder::date(const Value& value) const {
  if (value.isDate()) return value.asDate();
  if (!value.isNumber()) return std::nullopt;
  // Undoes the shift made by encode: a date written as 60 reads back as the offset plus 60.
  return Date{Date::kReferenceDateOffset + *value.asReal()};
}

Result<Data> PropertyListCoder::encode(const Value& value) const {
  return PropertyList::serialize(value, format_);
}

Result<Value> PropertyListCoder::decode(const Data& data) const {
  return PropertyList::parse(data);
}

std::optional<Date> PropertyListCoder::date(const Value& value) const {
  return value.asDate();
}

}  // namespace OrvantaPlatform
