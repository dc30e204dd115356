/*
 * Implements the dynamic value tree, its ordered map, and the conversions to and from JSON and
 * base64. Reading feeds parser events to a Builder, which assembles nested containers on its own
 * stack and hands over the finished root. Writing has two routes: compact text is appended
 * directly to a string, while pretty text goes through a library document; both must treat dates,
 * data and non-finite reals alike. The map keeps its entries in a vector, and its hash index
 * merely repeats their positions, so each change to the entries has to keep the index in step.
 */
#include "orvanta/platform/data/Value.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "orvanta/platform/base/UTF8.h"

namespace OrvantaPlatform {

// Converting to a double of seconds keeps the fraction of the current second.
Date Date::now() {
  using namespace std::chrono;
  return Date{duration<double>(system_clock::now().time_since_epoch()).count()};
}

// Maps of this many entries or more keep an index.
constexpr std::size_t kIndexedSize = 32;

// Maps each key to its offset in entries_. The index owns copies of the keys, so a reallocation of
// the entries does not disturb it.
struct Map::Index {
  // is_transparent, together with std::equal_to<>, allows lookup by string_view without allocating
  // a string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> positions;
};

// Going through set merges duplicate keys: {{"a", 1}, {"a", 2}} gives one entry holding 2.
Map::Map(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

// The index stores offsets rather than pointers, so a plain copy of it fits the copied entries.
Map::Map(const Map& other)
    : entries_(other.entries_),
      index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs Index to be a
// complete type.
Map::Map() = default;
Map::Map(Map&& other) noexcept = default;
Map& Map::operator=(Map&& other) noexcept = default;
Map::~Map() = default;

Map& Map::operator=(const Map& other) {
  if (this != &other) {
    entries_ = other.entries_;
    index_ = other.index_ ? std::make_unique<Index>(*other.index_) : nullptr;
  }
  return *this;
}

// Returns the offset of the key in entries_, or npos when it is absent. If an index exists it is
// trusted alone, with no fallback to the scan.
std::size_t Map::position(std::string_view key) const {
  if (index_) {
    auto it = index_->positions.find(key);
    return it == index_->positions.end() ? std::string::npos : it->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == key) return i;
  return std::string::npos;
}

// Rebuilds the index from the entries, or drops it when fewer than kIndexedSize remain.
void Map::reindex() {
  if (entries_.size() < kIndexedSize) {
    index_.reset();
    return;
  }
  if (!index_) index_ = std::make_unique<Index>();
  index_->positions.clear();
  index_->positions.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) index_->positions.emplace(entries_[i].first, i);
}

// The pointer leads into entries_, so adding or erasing an entry can invalidate it.
const Value* Map::find(std::string_view key) const {
  std::size_t at = position(key);
  return at == std::string::npos ? nullptr : &entries_[at].second;
}

Value* Map::find(std::string_view key) {
  std::size_t at = position(key);
  return at == std::string::npos ? nullptr : &entries_[at].second;
}

void Map::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  // An existing index just gains the new last position. Without one, the entry that brings the
  // size to 32 triggers the first full build.
  if (index_)
    index_->positions.emplace(entries_.back().first, entries_.size() - 1);
  else if (entries_.size() >= kIndexedSize)
    reindex();
}

bool Map::erase(std::string_view key) {
  std::size_t at = position(key);
  if (at == std::string::npos) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  // Every entry behind the erased one has moved down by one, so the stored offsets are stale. Each
  // erase from an indexed map therefore costs linear time.
  if (index_) reindex();
  return true;
}

Value& Map::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  set(std::string(key), Value());
  // The key was not found above, so set has appended it and the new null value is the last entry.
  return entries_.back().second;
}

// Order counts: the same pairs inserted in a different order compare unequal. The index is derived
// data and is left out.
bool Map::operator==(const Map& other) const {
  return entries_ == other.entries_;
}

// Keeps one representation per integer: 5ULL is stored as an int64_t and equals Value(5), while
// 2^63 goes to the unsigned alternative.
Value::Value(unsigned long long i) {
  if (i <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    v_.emplace<std::int64_t>(static_cast<std::int64_t>(i));
  else
    v_.emplace<kLargeUnsigned>(i);
}

std::optional<bool> Value::asBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

// Gives nothing for an integer above INT64_MAX even though isInteger is true; callers handling all
// integers must then try asUnsigned.
std::optional<std::int64_t> Value::asInteger() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::asUnsigned() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  if (auto* u = std::get_if<kLargeUnsigned>(&v_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::asExactInteger() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) {
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    // The range is tested before the cast, which is undefined for a real that does not fit. 3.0
    // gives 3; 2.5, NaN and infinities give nothing. -2^63 is allowed because it is the smallest
    // int64_t.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -kLimit && *d < kLimit)
      return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
std::optional<double> Value::asReal() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<kLargeUnsigned>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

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

const Value* Value::get(std::string_view key) const {
  const Map* m = asMap();
  return m ? m->find(key) : nullptr;
}

// A missing key, a value of another type and a receiver that is not a map all give the same empty
// result.
std::optional<std::string> Value::getString(std::string_view key) const {
  const Value* v = get(key);
  const std::string* s = v ? v->asString() : nullptr;
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

std::optional<std::int64_t> Value::getInteger(std::string_view key) const {
  const Value* v = get(key);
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

// Builds a Value straight from the parser's events, without an intermediate
// document, whose ordered objects would make each key insertion linear.
class Builder {
 public:
  // Each event returns true to let the parser go on; false stops it.
  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(json::number_integer_t i) { return put(Value(static_cast<long long>(i))); }
  bool number_unsigned(json::number_unsigned_t u) {
    return put(Value(static_cast<unsigned long long>(u)));
  }
  bool number_float(json::number_float_t d, const json::string_t&) { return put(Value(d)); }
  bool string(json::string_t& s) { return put(Value(std::move(s))); }
  bool binary(json::binary_t& b) { return put(Value(Data(b.begin(), b.end()))); }
  bool start_object(std::size_t) { return open(Value(Map())); }
  bool key(json::string_t& k) {
    // The key waits in its object's frame until the value arrives. In {"a":{"b":1}} the inner
    // object has its own frame, so "a" is still there when the inner object closes.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Array())); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  Value take() { return std::move(root_); }

 private:
  struct Frame {
    Value container;
    std::string key;
  };

  bool put(Value v) {
    // With no open container the value is the whole document. Inside an object, set makes a
    // repeated key keep its first position and take the last value.
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Array* a = stack_.back().container.asArray()) {
      a->push_back(std::move(v));
    } else {
      stack_.back().container.asMap()->set(std::move(stack_.back().key), std::move(v));
    }
    return true;
  }
  bool open(Value container) {
    // Refuses a new container once more than kMaxDepth are open. The flag lets fromJSON tell this
    // stop from a syntax error.
    if (stack_.size() > static_cast<std::size_t>(kMaxDepth)) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }
  // The finished container is moved out before its frame is destroyed, then stored in its parent
  // like any other value.
  bool close() {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<Frame> stack_;
  Value root_;
  bool tooDeep_ = false;
};

std::string isoDate(Date d) {
  // Rounds down, so times before 1970 fall in the right second: -0.5 becomes 23:59:59 on
  // 1969-12-31, where a bare cast would give 1970. Fractions are dropped.
  std::time_t t = static_cast<std::time_t>(std::floor(d.secondsSince1970));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Builds the document for pretty output. A change in how a type is written here must be repeated
// in writeCompact.
nlohmann::ordered_json toJson(const Value& v) {
  using oj = nlohmann::ordered_json;
  switch (v.type()) {
    case Value::Type::Null:
      return nullptr;
    case Value::Type::Bool:
      return *v.asBool();
    case Value::Type::Integer:
      if (auto i = v.asInteger()) return *i;
      return *v.asUnsigned();
    case Value::Type::Real: {
      double d = *v.asReal();
      // JSON has no NaN or infinity, so they are written as null.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case Value::Type::String:
      return *v.asString();
    case Value::Type::Data:
      return base64Encode(*v.asData());
    case Value::Type::Date:
      return isoDate(*v.asDate());
    case Value::Type::Array: {
      oj a = oj::array();
      for (const auto& e : *v.asArray()) a.push_back(toJson(e));
      return a;
    }
    case Value::Type::Map: {
      // Keys of a Map are distinct: append without the object's linear lookup.
      oj o = oj::object();
      auto& members = o.get_ref<oj::object_t&>();
      members.reserve(v.asMap()->size());
      for (const auto& [k, e] : *v.asMap()) members.emplace_back(k, toJson(e));
      return o;
    }
  }
  return nullptr;
}

// Compact JSON written straight from the value, as nlohmann's dump writes it
// (which still writes reals, and strings that are not well-formed UTF-8).
void writeString(std::string& out, const std::string& text) {
  if (!isWellFormedUTF8(text)) {
    out += nlohmann::ordered_json(text).dump(-1, ' ', false,
                                             nlohmann::ordered_json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are copied as they are; as negative chars they
    // would pass for control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the unescaped run before this character in one go. For a"b it appends a, then the
    // escaped quote, and the last append after the loop adds b.
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(text, plain, std::string::npos);
  out += '"';
}

void writeCompact(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      out += "null";
      return;
    case Value::Type::Bool:
      out += *v.asBool() ? "true" : "false";
      return;
    case Value::Type::Integer: {
      // The longest integers, -2^63 and 2^64-1, take 20 characters. to_chars writes no terminator,
      // so the returned end sets the length.
      char buffer[24];
      auto i = v.asInteger();
      auto end = i ? std::to_chars(buffer, buffer + sizeof buffer, *i).ptr
                   : std::to_chars(buffer, buffer + sizeof buffer, *v.asUnsigned()).ptr;
      out.append(buffer, end);
      return;
    }
    case Value::Type::Real: {
      const double d = *v.asReal();
      out += std::isfinite(d) ? nlohmann::ordered_json(d).dump() : "null";
      return;
    }
    case Value::Type::String:
      writeString(out, *v.asString());
      return;
    case Value::Type::Data:
      writeString(out, base64Encode(*v.asData()));
      return;
    case Value::Type::Date:
      writeString(out, isoDate(*v.asDate()));
      return;
    case Value::Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : *v.asArray()) {
        if (!first) out += ',';
        first = false;
        writeCompact(out, e);
      }
      out += ']';
      return;
    }
    case Value::Type::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : *v.asMap()) {
        if (!first) out += ',';
        first = false;
        writeString(out, k);
        out += ':';
        writeCompact(out, e);
      }
      out += '}';
      return;
    }
  }
  out += "null";
}

}  // namespace

Result<Value> Value::fromJSON(std::string_view text) {
  Builder builder;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception&) {
    ok = false;
  }
  // Tested before ok, since stopping for depth also makes the parse fail. Codes 1 and 2 match
  // malformed and tooLarge in PropertyList::ErrorCode, which shares the domain.
  if (builder.tooDeep())
    return makeError(kValueErrorDomain, 2, "The JSON text is nested too deeply.");
  if (!ok) return makeError(kValueErrorDomain, 1, "The data is not valid JSON.");
  return builder.take();
}

Result<Value> Value::fromJSON(const Data& bytes) {
  return fromJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Dates and data do not survive a round trip as such: fromJSON reads them back as strings.
std::string Value::toJSON(bool pretty) const {
  if (!pretty) {
    std::string out;
    writeCompact(out, *this);
    return out;
  }
  // Invalid UTF-8 in strings is replaced rather than thrown on.
  return toJson(*this).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string base64Encode(const Data& data) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < data.size()) {
    // One or two bytes are left, and the missing ones count as zero. The single byte 0x4D gives
    // the indexes 19 and 16, hence "TQ==".
    std::uint32_t n = data[i] << 16;
    if (i + 1 < data.size()) n |= data[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += (i + 1 < data.size()) ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Skips spaces, tabs and line breaks and does not require padding, but refuses other foreign
// characters and any digit after an equals sign.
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
  std::uint32_t buf = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (pad) return std::nullopt;
    int v = val(c);
    if (v < 0) return std::nullopt;
    // Gathers 6 bits per character and emits a byte once 8 are held. "TW" is 19 and 22, giving
    // 1238 in 12 bits; shifting right by 4 yields 77, and 4 bits stay for the next byte. Older
    // bits falling off the top have already been emitted.
    buf = (buf << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buf >> bits) & 0xFF));
    }
  }
  if (pad > 2) return std::nullopt;
  return out;
}

}  // namespace OrvantaPlatform
