#pragma once

#include <optional>

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/PropertyList.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaPlatform {

// A coded form of the value tree for types that write themselves into a tree:
// the same tree becomes JSON or a property list, each with its own date form.
class ValueCoder {
 public:
  virtual ~ValueCoder() = default;

  // Date nodes are written in the form's date form.
  virtual Result<Data> encode(const Value& value) const = 0;
  virtual Result<Value> decode(const Data& data) const = 0;
  // The date a decoded node stands for in this form, or nothing.
  virtual std::optional<Date> date(const Value& value) const = 0;
};

// JSON through nlohmann-json. A date is a number of seconds since
// 2001-01-01 00:00 UTC, written as a real; an integer token reads as a date too.
class JSONCoder final : public ValueCoder {
 public:
  Result<Data> encode(const Value& value) const override;
  Result<Value> decode(const Data& data) const override;
  std::optional<Date> date(const Value& value) const override;
};

// Property lists through libplist, with the list's own dates.
class PropertyListCoder final : public ValueCoder {
 public:
  explicit PropertyListCoder(PropertyListFormat format = PropertyListFormat::Binary)
      : format_(format) {}

  Result<Data> encode(const Value& value) const override;
  Result<Value> decode(const Data& data) const override;
  std::optional<Date> date(const Value& value) const override;

 private:
  PropertyListFormat format_;
};

}  // namespace OrvantaPlatform
