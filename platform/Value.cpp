/*
 * Implements the dynamic value used for property lists and JSON, with its insertion-ordered map,
 * and the base64 routines. A Value holds one alternative of a variant, and the as... accessors
 * report a mismatch through an empty result instead of throwing. JSON text is parsed into the
 * library's tree and then copied recursively into Values; writing goes the opposite way. Dates and
 * binary data have no JSON form and leave as strings, so they do not come back as their original
 * types.
 */
#include "platform/Value.h"

#include <cmath>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

namespace OrvantaPlatform {

Date Date::now() {
  using namespace std::chrono;
  // Counts seconds since 1970 as a double, so fractions of a second are kept.
  return Date{duration<double>(system_clock::now().time_since_epoch()).count()};
}

Map::Map(std::initializer_list<Entry> entries) {
  // Goes through set(), so a repeated key keeps its first position and takes its last value: a=1,
  // b=2, a=3 becomes a=3, b=2.
  for (const auto& e : entries) set(e.first, e.second);
}

// A linear scan, which keeps insertion order without an index. Use the returned pointer only until
// the map changes.
const Value* Map::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Map::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

void Map::set(std::string key, Value value) {
  // An existing key is overwritten in place and keeps its position; only a new key goes to the
  // end.
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool Map::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

Value& Map::operator[](std::string_view key) {
  // A missing key is added with a null value, so even a plain read through this operator can grow
  // the map. Use find() to look without inserting.
  if (Value* v = find(key)) return *v;
  entries_.emplace_back(std::string(key), Value());
  return entries_.back().second;
}

bool Map::operator==(const Map& other) const {
  // Order matters: two maps with the same pairs in a different order are not equal.
  return entries_ == other.entries_;
}

// Strict: the integer 1 is not taken for true.
std::optional<bool> Value::asBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

// Accepts stored integers only. asExactInteger() also takes a real that holds a whole number.
std::optional<std::int64_t> Value::asInteger() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<std::int64_t> Value::asExactInteger() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) {
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    // The range is tested before the cast because converting a double that does not fit is
    // undefined behaviour. 3.0 gives 3; 3.5, NaN and 2^63 give nothing; -2^63 still fits.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -kLimit && *d < kLimit)
      return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> Value::asReal() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  // Integers beyond 2^53 in magnitude may be rounded, since a double cannot hold all of them.
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  return std::nullopt;
}

// Like the other pointer accessors below, this returns null for another type, and otherwise a
// pointer into this value that is good only while the value lives and keeps its type.
const std::string* Value::asString() const {
  return std::get_if<std::string>(&v_);
}
const Data* Value::asData() const {
  return std::get_if<Data>(&v_);
}
std::optional<Date> Value::asDate() const {
  if (auto* d = std::get_if<Date>(&v_)) return *d;
  return std::nullopt;
}
const Array* Value::asArray() const {
  return std::get_if<Array>(&v_);
}
Array* Value::asArray() {
  return std::get_if<Array>(&v_);
}
const Map* Value::asMap() const {
  return std::get_if<Map>(&v_);
}
Map* Value::asMap() {
  return std::get_if<Map>(&v_);
}

// Null stands both for a missing key and for a value that is not a map, so the typed getters below
// need no type check of their own.
const Value* Value::get(std::string_view key) const {
  const Map* m = asMap();
  return m ? m->find(key) : nullptr;
}

std::optional<std::string> Value::getString(std::string_view key) const {
  const Value* v = get(key);
  const std::string* s = v ? v->asString() : nullptr;
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

std::optional<std::int64_t> Value::getInteger(std::string_view key) const {
  const Value* v = get(key);
  // Uses the strict reading: a member parsed from 3.0 is a real and yields nothing here.
  return v ? v->asInteger() : std::nullopt;
}

std::optional<bool> Value::getBool(std::string_view key) const {
  const Value* v = get(key);
  return v ? v->asBool() : std::nullopt;
}

namespace {

using json = nlohmann::ordered_json;

// Depth bound so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 512;

Value fromJson(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return Value();
    case json::value_t::boolean:
      return Value(j.get<bool>());
    case json::value_t::number_integer:
      return Value(static_cast<long long>(j.get<std::int64_t>()));
    case json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // The parser reports non-negative integers as unsigned. Those up to 2^63-1 become integers;
      // larger ones become reals and may lose their low digits.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value(static_cast<long long>(u));
      return Value(static_cast<double>(u));
    }
    case json::value_t::number_float:
      return Value(j.get<double>());
    case json::value_t::string:
      return Value(j.get<std::string>());
    case json::value_t::binary: {
      const auto& b = j.get_binary();
      return Value(Data(b.begin(), b.end()));
    }
    case json::value_t::array: {
      Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(fromJson(e));
      return Value(std::move(a));
    }
    case json::value_t::object: {
      Map m;
      // ordered_json yields the members in document order, and set() keeps that order.
      for (const auto& [k, v] : j.items()) m.set(k, fromJson(v));
      return Value(std::move(m));
    }
  }
  return Value();
}

std::string isoDate(Date d) {
  // Rounds down, not toward zero, so times before 1970 land in the right second: -0.5 becomes -1
  // and prints 1969-12-31T23:59:59Z.
  std::time_t t = static_cast<std::time_t>(std::floor(d.secondsSince1970));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

nlohmann::ordered_json toJson(const Value& v) {
  using oj = nlohmann::ordered_json;
  switch (v.type()) {
    case Value::Type::Null:
      return nullptr;
    case Value::Type::Bool:
      return *v.asBool();
    case Value::Type::Integer:
      return *v.asInteger();
    case Value::Type::Real: {
      double d = *v.asReal();
      // JSON has no notation for NaN or infinity, so they are written as null.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case Value::Type::String:
      return *v.asString();
    case Value::Type::Data:
      // Base64 text, indistinguishable from an ordinary string when the JSON is read back.
      return base64Encode(*v.asData());
    case Value::Type::Date:
      return isoDate(*v.asDate());
    case Value::Type::Array: {
      oj a = oj::array();
      for (const auto& e : *v.asArray()) a.push_back(toJson(e));
      return a;
    }
    case Value::Type::Map: {
      oj o = oj::object();
      for (const auto& [k, e] : *v.asMap()) o[k] = toJson(e);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

Result<Value> Value::fromJSON(std::string_view text) {
  bool tooDeep = false;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json&) {
    // Each opening bracket is checked against the bound. Once it is exceeded, the callback rejects
    // everything that follows, so the tree stays shallow enough for the recursive fromJson().
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth > kMaxDepth)
      tooDeep = true;
    return !tooDeep;
  };
  json j = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  // Tested first because rejecting content in the callback can also leave a discarded result,
  // which would be reported as invalid JSON.
  if (tooDeep) return makeError(kValueErrorDomain, 2, "The JSON text is nested too deeply.");
  if (j.is_discarded()) return makeError(kValueErrorDomain, 1, "The data is not valid JSON.");
  return fromJson(j);
}

Result<Value> Value::fromJSON(const Data& bytes) {
  return fromJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Compact output has no blanks or line breaks between tokens. Text outside ASCII is written as
// UTF-8, not as escapes.
std::string Value::toJSON(bool pretty) const {
  // Invalid UTF-8 in strings is replaced rather than thrown on.
  return toJson(*this).dump(pretty ? 2 : -1, ' ', false,
                            nlohmann::ordered_json::error_handler_t::replace);
}

std::string base64Encode(const Data& data) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over. They are padded with zero bits and "=" up to four characters:
  // "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i < data.size()) {
    std::uint32_t n = data[i] << 16;
    if (i + 1 < data.size()) n |= data[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += (i + 1 < data.size()) ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<Data> base64Decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Data out;
  // Collects six bits per character, with bits counting those not yet written. Older bits run off
  // the top of buf, which does no harm because only the low ones are read.
  std::uint32_t buf = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    // Nothing but blanks and further "=" may follow the padding.
    if (pad) return std::nullopt;
    int v = val(c);
    if (v < 0) return std::nullopt;
    buf = (buf << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      // For "TQ": after two characters buf is 19 * 64 + 16 = 1232 and bits is 12. Taking 8 leaves
      // 4, and 1232 >> 4 is 77, the letter "M".
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buf >> bits) & 0xFF));
    }
  }
  // Padding may be absent, so "TQ" and "TQ==" decode alike, but three or more "=" are refused.
  if (pad > 2) return std::nullopt;
  return out;
}

}  // namespace OrvantaPlatform
