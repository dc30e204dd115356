#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/platform/base/Result.h"

namespace OrvantaPlatform {

using Data = std::vector<std::uint8_t>;

// A point in time, as seconds since 1970-01-01 UTC.
struct Date {
  // Seconds from 1970 to the platform's reference date, 2001-01-01 00:00 UTC.
  static constexpr double kReferenceDateOffset = 978307200.0;

  double secondsSince1970 = 0;
  static Date now();
  bool operator==(const Date&) const = default;
  auto operator<=>(const Date&) const = default;
};

class Value;
using Array = std::vector<Value>;

// An ordered string-keyed map. Lookups in a small map are linear, which suits
// the dictionaries of service answers and property lists; a map that grows
// large also keeps a hash index of its keys, so that reading a large answer
// or file stays linear.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  Map();
  Map(std::initializer_list<Entry> entries);
  Map(const Map& other);
  Map(Map&& other) noexcept;
  Map& operator=(const Map& other);
  Map& operator=(Map&& other) noexcept;
  ~Map();

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces, keeping the first position of the key.
  void set(std::string key, Value value);
  bool erase(std::string_view key);
  Value& operator[](std::string_view key);

  // Defined after Value, which they need complete.
  std::size_t size() const;
  bool empty() const;
  auto begin() const;
  auto end() const;
  bool operator==(const Map& other) const;

 private:
  struct Index;
  std::size_t position(std::string_view key) const;
  void reindex();

  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;  // only for large maps
};

// One dynamic value tree, shared by the JSON and property-list adapters.
// Booleans are never numbers; integers and reals are kept apart. An integer
// is exact from -2^63 to 2^64-1.
class Value {
 public:
  enum class Type { Null, Bool, Integer, Real, String, Data, Date, Array, Map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(long i) : v_(std::int64_t{i}) {}
  Value(long long i) : v_(std::int64_t{i}) {}
  Value(unsigned i) : v_(std::int64_t{i}) {}
  Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}
  Value(unsigned long long i);
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(OrvantaPlatform::Data d) : v_(std::move(d)) {}
  Value(OrvantaPlatform::Date d) : v_(d) {}
  Value(OrvantaPlatform::Array a) : v_(std::move(a)) {}
  Value(OrvantaPlatform::Map m) : v_(std::move(m)) {}

  Type type() const {
    return v_.index() == kLargeUnsigned ? Type::Integer : static_cast<Type>(v_.index());
  }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInteger() const { return type() == Type::Integer; }
  bool isReal() const { return type() == Type::Real; }
  bool isNumber() const { return isInteger() || isReal(); }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isMap() const { return type() == Type::Map; }

  // Typed reads: nothing when the value is of another type.
  std::optional<bool> asBool() const;
  // Only from an integer of the signed 64-bit range.
  std::optional<std::int64_t> asInteger() const;
  // Only from an integer that is not negative.
  std::optional<std::uint64_t> asUnsigned() const;
  // From an integer, or from a real that converts exactly.
  std::optional<std::int64_t> asExactInteger() const;
  // From an integer or a real.
  std::optional<double> asReal() const;
  const std::string* asString() const;
  const OrvantaPlatform::Data* asData() const;
  std::optional<OrvantaPlatform::Date> asDate() const;
  const OrvantaPlatform::Array* asArray() const;
  OrvantaPlatform::Array* asArray();
  const OrvantaPlatform::Map* asMap() const;
  OrvantaPlatform::Map* asMap();

  // Member of a map, or nullptr (also when this is not a map).
  const Value* get(std::string_view key) const;
  std::optional<std::string> getString(std::string_view key) const;
  std::optional<std::int64_t> getInteger(std::string_view key) const;
  std::optional<bool> getBool(std::string_view key) const;

  bool operator==(const Value& other) const { return v_ == other.v_; }

  // JSON: dates become ISO-8601 strings and data base64 strings when written.
  static Result<Value> fromJSON(std::string_view text);
  static Result<Value> fromJSON(const OrvantaPlatform::Data& bytes);
  std::string toJSON(bool pretty = false) const;

 private:
  // The alternative of the integers above INT64_MAX; every other integer is
  // an int64_t, so that equal integers are equal values.
  static constexpr std::size_t kLargeUnsigned = 9;

  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, OrvantaPlatform::Data,
               OrvantaPlatform::Date, OrvantaPlatform::Array, OrvantaPlatform::Map, std::uint64_t>
      v_;
};

inline std::size_t Map::size() const {
  return entries_.size();
}
inline bool Map::empty() const {
  return entries_.empty();
}
inline auto Map::begin() const {
  return entries_.begin();
}
inline auto Map::end() const {
  return entries_.end();
}

// The domain of JSON and property-list parse failures.
inline constexpr const char* kValueErrorDomain = "OrvantaPlatform.ValueError";

std::string base64Encode(const OrvantaPlatform::Data& data);
std::optional<OrvantaPlatform::Data> base64Decode(std::string_view text);

}  // namespace OrvantaPlatform
