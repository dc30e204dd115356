/*
 * Converts property lists, XML or binary, to and from Value trees, in memory or on files, through
 * libplist. Parsing limits the input size, picks the format from the leading bytes and runs that
 * format's bounds check before libplist gets the bytes; toValue then copies the node tree into a
 * Value. For binary input the checker also yields a table of exact dates, which toValue consults.
 * Serializing runs the other way: toPlist builds an owned node tree and libplist writes it out.
 * The file functions wrap these two paths, and failures share one error domain.
 */
#include "orvanta/platform/data/PropertyList.h"

#include <plist/plist.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/platform/base/UTF8.h"
#include "orvanta/platform/storage/FileIO.h"

namespace OrvantaPlatform {

namespace {

using Code = PropertyList::ErrorCode;

// A UID travels through Value as a one-entry map under this key, e.g. {"CF$UID": 5}. toValue
// writes that form and toPlist recognises it, so both must use the same key.
constexpr const char* kUIDKey = "CF$UID";

ErrorPtr plistError(Code code, std::string description) {
  return makeError(kValueErrorDomain, static_cast<long>(code), std::move(description));
}

// What a property-list string can hold here: UTF-8 text without NUL, which
// libplist's C strings would cut short.
bool isText(std::string_view s) {
  return s.find('\0') == std::string_view::npos && isWellFormedUTF8(s);
}

// plist_free releases a node with all its children, so a PlistPtr may own a root or a node not yet
// attached, but not one that already belongs to a container.
struct PlistDeleter {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// ---- Bounds checks run before libplist sees the bytes -------------------------------------

// An XML property list is bounded by counting element openings; nesting is
// estimated from <array>/<dict> tags. Comments and CDATA are skipped.
Result<void> checkXML(std::string_view s) {
  std::size_t depth = 0, nodes = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '<') continue;
    std::string_view rest = s.substr(i + 1);
    if (rest.starts_with("!--")) {
      auto end = s.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      // Leaves i on the final '>' of the comment, and the loop's own increment steps past it. Tags
      // inside the comment are thus neither counted nor taken as nesting.
      i = end + 2;
      continue;
    }
    if (rest.starts_with("![CDATA[")) {
      auto end = s.find("]]>", i + 9);
      if (end == std::string_view::npos) break;
      i = end + 2;
      continue;
    }
    if (rest.starts_with("?") || rest.starts_with("!")) continue;
    if (rest.starts_with("/")) {
      // Depth is unsigned, so without the guard a stray closing tag at level zero would wrap it
      // round and upset the count for the containers that follow.
      if ((rest.starts_with("/array") || rest.starts_with("/dict")) && depth > 0) --depth;
      continue;
    }
    if (++nodes > PropertyList::kMaxNodes)
      return plistError(Code::tooLarge, "The property list has too many elements.");
    bool container = rest.starts_with("array") || rest.starts_with("dict");
    if (!container) continue;
    auto close = s.find('>', i);
    // A self-closed container such as <array/> has no closing tag to lower the depth again. It
    // counts as a node but must not count as a level, or a long run of empty siblings would look
    // like deep nesting.
    if (close != std::string_view::npos && close > i && s[close - 1] == '/') continue;
    if (++depth > PropertyList::kMaxDepth)
      return plistError(Code::tooLarge, "The property list is nested too deeply.");
  }
  return {};
}

// libplist reads a date as whole seconds truncated toward zero and the
// fraction's magnitude truncated to microseconds, which loses a microsecond of
// about every other date and the sign of one within a second before 2001. A
// binary file keeps each date as a double: these are those doubles, keyed by
// the pair libplist gives for them, so that a date node reads exactly.
using DatePair = std::pair<std::int32_t, std::int32_t>;
using BinaryDates = std::map<DatePair, double>;

// Repeats libplist's own arithmetic, because the pair is the key toValue looks up: with other
// rounding the lookup would miss and the date would lose its exact value. For example, -1.25 gives
// {-1, 250000}.
std::optional<DatePair> libplistDatePair(double since2001) {
  // Written as a negated test so that NaN, for which both comparisons are false, is turned away
  // too. Converting a double outside the range to int32 would be undefined.
  if (!(since2001 > std::numeric_limits<std::int32_t>::min() &&
        since2001 < std::numeric_limits<std::int32_t>::max()))
    return std::nullopt;
  const auto sec = static_cast<std::int32_t>(since2001);
  const double usec = std::fabs((since2001 - static_cast<std::int64_t>(since2001)) * 1000000);
  return DatePair{sec, static_cast<std::int32_t>(usec)};
}

// A binary property list can share objects, so a small file may expand into
// a huge tree, and references may form cycles. The object table is walked
// once with memoised expanded sizes before libplist parses it.
class BinaryChecker {
 public:
  explicit BinaryChecker(std::string_view b) : b_(b) {}

  Result<void> run() {
    // The smallest input has the 8-byte header and the 32-byte trailer. The trailer's fields are
    // read at fixed distances from its start t, so this must come before the reads below.
    if (b_.size() < 8 + 32) return malformed();
    const std::size_t t = b_.size() - 32;
    offsetSize_ = u8(t + 6);
    refSize_ = u8(t + 7);
    std::uint64_t count = be(t + 8, 8), top = be(t + 16, 8), table = be(t + 24, 8);
    // Both widths are checked here because they serve as divisors later on, and because be() can
    // hold at most 8 bytes in its result.
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return malformed();
    if (count == 0 || top >= count || table < 8 || table >= t) return malformed();
    // Dividing avoids the overflow that count * offsetSize_ could have with a huge count. With t -
    // table = 20 and 2-byte offsets, at most 10 objects pass. From here on, any index below count_
    // has its table entry inside the data.
    if ((t - table) / offsetSize_ < count) return malformed();
    // The three vectors below take their size from this count, so it is bounded before they are
    // allocated. The limit is looser than the node limit, which visit() applies to the expanded
    // tree.
    if (count > PropertyList::kMaxNodes * 4) return tooLarge();
    table_ = table;
    count_ = count;
    state_.assign(count, 0);
    size_.assign(count, 0);
    depth_.assign(count, 0);
    return visit(top, 0);
  }

  // After run(): every date object of the table (the first of each pair).
  BinaryDates dates() const {
    // The table is scanned by index rather than by following references, so dates that the root
    // does not reach are included as well. That does no harm, as toValue only looks up pairs that
    // libplist reports.
    BinaryDates out;
    for (std::uint64_t index = 0; index < count_; ++index) {
      std::uint64_t offset = be(table_ + index * offsetSize_, offsetSize_);
      if (offset < 8 || offset + 9 > table_ || u8(offset) != 0x33) continue;
      // The payload is a big-endian IEEE double. be() assembles its bits as an integer in host
      // order, and memcpy then reinterprets them without breaking aliasing rules.
      std::uint64_t bits = be(offset + 1, 8);
      double since2001 = 0;
      std::memcpy(&since2001, &bits, sizeof since2001);
      if (auto pair = libplistDatePair(since2001)) out.emplace(*pair, since2001);
    }
    return out;
  }

 private:
  static ErrorPtr malformed() {
    return plistError(Code::malformed, "The data is not a valid binary property list.");
  }
  static ErrorPtr tooLarge() {
    return plistError(Code::tooLarge, "The property list is too large or nested too deeply.");
  }
  std::uint8_t u8(std::size_t at) const { return static_cast<std::uint8_t>(b_[at]); }
  // Reads n bytes as a big-endian number, so 01 02 gives 258. Neither this nor u8 checks bounds;
  // the caller must have done so, and n must not exceed 8 or the leading bytes are shifted out.
  std::uint64_t be(std::size_t at, std::size_t n) const {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = (v << 8) | u8(at + k);
    return v;
  }

  // The length that follows a marker whose low nibble is 0xF.
  bool readLength(std::size_t& at, std::uint64_t& len) const {
    if (at >= table_) return false;
    std::uint8_t m = u8(at++);
    // The length is itself stored as an integer object: high nibble 1, low nibble the power of two
    // of its byte count. After 5F, the bytes 11 01 00 mean a two-byte length of 256. On success at
    // points to the first byte of the contents.
    if ((m >> 4) != 1) return false;
    std::size_t n = std::size_t{1} << (m & 0x0F);
    if (n > 8 || at + n > table_) return false;
    len = be(at, n);
    at += n;
    return true;
  }

  // An ASCII string (bytes 1 to 0x7F) or a UTF-16 one (big-endian units,
  // surrogates paired), without NUL, inside the object area.
  bool validString(std::size_t at, std::uint64_t len, bool utf16) const {
    const std::uint64_t unit = utf16 ? 2 : 1;
    // Callers pass an at no greater than table_, so the subtraction cannot wrap. Dividing by the
    // unit size avoids overflow in len * 2 for UTF-16.
    if (len > (table_ - at) / unit) return false;
    for (std::uint64_t k = 0; k < len; ++k) {
      if (!utf16) {
        std::uint8_t c = u8(at + k);
        if (c == 0 || c >= 0x80) return false;
        continue;
      }
      std::uint64_t u = be(at + 2 * k, 2);
      if (u == 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
      if (u >= 0xD800 && u <= 0xDBFF) {
        // A high surrogate uses up the next unit as well, so k advances here and again in the
        // loop. D83D DE00 passes as one pair, while D83D at the end of the string, or before an
        // ordinary unit, fails.
        if (++k >= len) return false;
        std::uint64_t low = be(at + 2 * k, 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
      }
    }
    return true;
  }

  Result<void> visit(std::uint64_t index, std::size_t depth) {
    // Limits the recursion itself, so that a long chain of containers cannot exhaust the stack
    // before the sizes are known.
    if (depth > PropertyList::kMaxDepth) return tooLarge();
    // A finished object returns at once and its stored size and depth are used again by the
    // caller. This keeps the walk proportional to the references in the file, not to the expanded
    // tree.
    if (state_[index] == 2) return {};
    if (state_[index] == 1) return malformed();  // a reference cycle
    // Marked before the children are visited, so that a reference back to this object, directly or
    // through others, finds state 1 and is refused.
    state_[index] = 1;
    std::uint64_t offset = be(table_ + index * offsetSize_, offsetSize_);
    if (offset < 8 || offset >= table_) return malformed();
    std::size_t at = static_cast<std::size_t>(offset);
    std::uint8_t marker = u8(at++);
    std::uint8_t kind = marker >> 4;
    std::uint64_t len = marker & 0x0F;
    std::uint64_t total = 1, deepest = 0;
    if (kind == 0x5 || kind == 0x6) {
      if (len == 0x0F && !readLength(at, len)) return malformed();
      if (!validString(at, len, kind == 0x6)) return malformed();
    }
    if (kind == 0xA || kind == 0xC || kind == 0xD) {
      if (len == 0x0F && !readLength(at, len)) return malformed();
      std::uint64_t refs = kind == 0xD ? len * 2 : len;
      // Writers share equal objects, so a container may name one object many
      // times; only the references' own bytes bound its length.
      if (refs > (table_ - at) / refSize_) return malformed();
      for (std::uint64_t k = 0; k < refs; ++k) {
        std::uint64_t child = be(at + k * refSize_, refSize_);
        if (child >= count_) return malformed();
        if (auto r = visit(child, depth + 1); !r) return r;
        // A shared child is added once per reference, as it will be after expansion. If an array
        // of three strings has size 4, an outer array naming it twice has size 1 + 4 + 4 = 9.
        total += size_[child];
        deepest = std::max<std::uint64_t>(deepest, depth_[child]);
        // Tested after each addition, so the sum stays small: a finished child is itself within
        // the limit, and the total cannot overflow.
        if (total > PropertyList::kMaxNodes) return tooLarge();
      }
    }
    size_[index] = total;
    depth_[index] = deepest + 1;
    // Needed besides the test on entry, because an object finished on a short path returns early
    // when a longer path reaches it. Its height still counts: a child of height 5 gives its
    // container height 6, and so on up to the root.
    if (depth_[index] > PropertyList::kMaxDepth) return tooLarge();
    state_[index] = 2;
    return {};
  }

  std::string_view b_;
  std::size_t offsetSize_ = 0, refSize_ = 0;
  // table_ is the start of the offset table and also the end of the object area, which is why
  // reads of object contents are bounded by it.
  std::uint64_t table_ = 0, count_ = 0;
  std::vector<std::uint8_t> state_;  // 0 unseen, 1 on the current path, 2 done
  // Nodes in the expanded subtree, the object itself included, so 1 for a leaf. Like depth_, it is
  // meaningful once state_ is 2.
  std::vector<std::uint64_t> size_;
  // Levels in the subtree, the object itself included; this is a height, not the distance from the
  // root.
  std::vector<std::uint64_t> depth_;
};

// ---- libplist <-> Value ----------------------------------------------------------------------

// libplist 2.2 keeps one 64-bit pattern per integer and marks those above
// INT64_MAX only inside the node, which its XML form shows: such a node is
// made by reading it from XML, and is told from a negative one by its text.
PlistPtr largeUnsignedNode(std::uint64_t u) {
  const std::string xml =
      "<plist version=\"1.0\"><integer>" + std::to_string(u) + "</integer></plist>";
  // Stays null if libplist does not accept the text; toPlist reports the null result as
  // notRepresentable.
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
  return PlistPtr(node);
}

bool isNegativeInteger(plist_t node) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  // Without text to decide by, the number counts as negative, so toValue gives its signed reading.
  if (!xml) return true;
  const bool negative = std::string_view(xml, length).find("<integer>-") != std::string_view::npos;
  plist_to_xml_free(xml);
  return negative;
}

ErrorPtr notText() {
  return plistError(Code::malformed, "The property list holds a string that is not UTF-8 text.");
}

// Copies strings, data and children out of the tree, so the result does not depend on the nodes
// and the caller may free them afterwards.
Result<Value> toValue(plist_t node, std::size_t depth, const BinaryDates& dates) {
  if (depth > PropertyList::kMaxDepth)
    return plistError(Code::tooLarge, "The property list is nested too deeply.");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // Patterns up to INT64_MAX read the same either way, so the costly XML rendering is left to
      // the rest. With all 64 bits set, the text tells -1 from 18446744073709551615.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
          !isNegativeInteger(node))
        return Value(static_cast<unsigned long long>(u));
      return Value(static_cast<long long>(static_cast<std::int64_t>(u)));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      std::string out;
      if (plist_get_node_type(node) == PLIST_STRING) {
        // By pointer and length: libplist asserts when a string holds NUL.
        std::uint64_t length = 0;
        if (const char* p = plist_get_string_ptr(node, &length)) out.assign(p, length);
      } else {
        char* s = nullptr;
        plist_get_key_val(node, &s);
        out = s ? s : "";
        std::free(s);
      }
      if (!isText(out)) return notText();
      return Value(std::move(out));
    }
    case PLIST_DATA: {
      char* p = nullptr;
      std::uint64_t len = 0;
      plist_get_data_val(node, &p, &len);
      Data out(reinterpret_cast<std::uint8_t*>(p), reinterpret_cast<std::uint8_t*>(p) + len);
      std::free(p);
      return Value(std::move(out));
    }
    case PLIST_DATE: {
      // libplist truncates the seconds toward zero and gives the fraction's
      // magnitude. A date it cannot hold in 32-bit seconds (before 1933 or
      // after 2069) comes out as INT32_MIN, which is refused rather than read
      // as 1933.
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      if (sec == std::numeric_limits<std::int32_t>::min() || usec < 0 || usec >= 1000000)
        return plistError(Code::malformed, "The property list holds a date out of range.");
      if (auto exact = dates.find(DatePair{sec, usec}); exact != dates.end())
        return Value(Date{Date::kReferenceDateOffset + exact->second});
      // Reached when the table has no such pair, as with XML input, where it is empty. The
      // fraction is a magnitude and takes the sign of the seconds: {-1, 250000} gives -1.25, not
      // -0.75.
      const double fraction = usec / 1e6;
      return Value(Date{Date::kReferenceDateOffset + sec + (sec < 0 ? -fraction : fraction)});
    }
    case PLIST_UID: {
      std::uint64_t u = 0;
      plist_get_uid_val(node, &u);
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return plistError(Code::malformed, "The property list holds an invalid UID.");
      return Value(Map{{kUIDKey, Value(static_cast<long long>(u))}});
    }
    case PLIST_ARRAY: {
      Array out;
      std::uint32_t n = plist_array_get_size(node);
      out.reserve(n);
      for (std::uint32_t k = 0; k < n; ++k) {
        auto v = toValue(plist_array_get_item(node, k), depth + 1, dates);
        if (!v) return v.error();
        out.push_back(std::move(v).value());
      }
      return Value(std::move(out));
    }
    case PLIST_DICT: {
      Map out;
      // The iterator is allocated by libplist and belongs to this function, so each way out of the
      // loop has to free it, the error returns included.
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        std::string k = key ? key : "";
        std::free(key);
        if (!isText(k)) {
          std::free(it);
          return notText();
        }
        auto v = toValue(item, depth + 1, dates);
        if (!v) {
          std::free(it);
          return v.error();
        }
        out.set(std::move(k), std::move(v).value());
      }
      std::free(it);
      return Value(std::move(out));
    }
    default:
      return plistError(Code::malformed, "The property list holds an unsupported value.");
  }
}

// The caller owns the returned node. On an error, the partly built containers are freed by their
// PlistPtr as the recursion unwinds.
Result<PlistPtr> toPlist(const Value& v, std::size_t depth) {
  if (depth > PropertyList::kMaxDepth)
    return plistError(Code::tooLarge, "The value is nested too deeply for a property list.");
  switch (v.type()) {
    case Value::Type::Null:
      return plistError(Code::notRepresentable, "A property list cannot hold a null value.");
    case Value::Type::Bool:
      return PlistPtr(plist_new_bool(*v.asBool() ? 1 : 0));
    case Value::Type::Integer:
      // A negative number goes in as its two's-complement pattern, which toValue casts back.
      // Values that do not fit a signed integer take the next line instead.
      if (auto i = v.asInteger()) return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(*i)));
      if (auto node = largeUnsignedNode(*v.asUnsigned())) return node;
      return plistError(Code::notRepresentable, "The integer has no property-list form.");
    case Value::Type::Real:
      return PlistPtr(plist_new_real(*v.asReal()));
    case Value::Type::String:
      if (!isText(*v.asString()))
        return plistError(Code::notRepresentable,
                          "A property-list string must be UTF-8 text without NUL.");
      return PlistPtr(plist_new_string(v.asString()->c_str()));
    case Value::Type::Data: {
      const Data& d = *v.asData();
      return PlistPtr(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size()));
    }
    case Value::Type::Date: {
      double t = v.asDate()->secondsSince1970 - Date::kReferenceDateOffset;
      // Floor, not truncation, keeps the microseconds non-negative for dates before 2001: -0.25
      // becomes second -1 plus 750000 microseconds.
      double sec = std::floor(t);
      auto usec = static_cast<std::int64_t>(std::llround((t - sec) * 1e6));
      // Rounding can reach a full second: 4.9999999 gives second 4 and 1000000 microseconds, which
      // is carried over to second 5 and 0.
      if (usec >= 1000000) {
        sec += 1;
        usec -= 1000000;
      }
      if (!std::isfinite(sec) || sec < std::numeric_limits<std::int32_t>::min() ||
          sec > std::numeric_limits<std::int32_t>::max())
        return plistError(Code::notRepresentable, "The date is out of the property list's range.");
      return PlistPtr(
          plist_new_date(static_cast<std::int32_t>(sec), static_cast<std::int32_t>(usec)));
    }
    case Value::Type::Array: {
      PlistPtr out(plist_new_array());
      for (const Value& item : *v.asArray()) {
        auto p = toPlist(item, depth + 1);
        if (!p) return p.error();
        // The array takes ownership of the node, hence release(); if the PlistPtr kept it, the
        // node would be freed twice. The dictionary case below does the same.
        plist_array_append_item(out.get(), p.value().release());
      }
      return out;
    }
    case Value::Type::Map: {
      const Map& m = *v.asMap();
      // Reverses what toValue does with a UID. A map of this shape whose value is negative or not
      // an integer is written as an ordinary dictionary.
      if (m.size() == 1 && m.begin()->first == kUIDKey) {
        auto uid = m.begin()->second.asInteger();
        if (uid && *uid >= 0) return PlistPtr(plist_new_uid(static_cast<std::uint64_t>(*uid)));
      }
      PlistPtr out(plist_new_dict());
      for (const auto& [key, item] : m) {
        if (!isText(key))
          return plistError(Code::notRepresentable,
                            "A property-list key must be UTF-8 text without NUL.");
        auto p = toPlist(item, depth + 1);
        if (!p) return p.error();
        plist_dict_set_item(out.get(), key.c_str(), p.value().release());
      }
      return out;
    }
  }
  return plistError(Code::notRepresentable, "The value has no property-list form.");
}

// A file failure of the platform, in this domain with the POSIX error beneath.
ErrorPtr fileError(const ErrorPtr& posix) {
  return makeError(kValueErrorDomain, static_cast<long>(Code::fileError),
                   posix->localizedDescription(), {}, {}, posix);
}

}  // namespace

Result<Value> PropertyList::parse(const Data& bytes, PropertyListFormat* detectedFormat) {
  if (bytes.size() > kMaxInputBytes)
    return plistError(Code::tooLarge, "The property list is too large.");
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bool binary = s.starts_with("bplist00");
  BinaryDates dates;
  if (binary) {
    // dates() relies on the table position, count and offset width that run() stores, so it may be
    // called only after run() has succeeded.
    BinaryChecker checker(s);
    if (auto ok = checker.run(); !ok) return ok.error();
    dates = checker.dates();
  } else if (auto ok = checkXML(s); !ok) {
    return ok.error();
  }
  plist_t root = nullptr;
  if (binary)
    plist_from_bin(s.data(), static_cast<std::uint32_t>(s.size()), &root);
  else if (!s.empty())
    plist_from_xml(s.data(), static_cast<std::uint32_t>(s.size()), &root);
  // Empty input also ends here: it passes checkXML, is not given to libplist and leaves root null.
  if (!root) return plistError(Code::malformed, "The data is not a valid property list.");
  PlistPtr owner(root);
  auto v = toValue(root, 0, dates);
  // The format is reported on success only; after a failure the caller's variable keeps its old
  // value. The pointer may be null.
  if (v && detectedFormat)
    *detectedFormat = binary ? PropertyListFormat::Binary : PropertyListFormat::XML;
  return v;
}

Result<Data> PropertyList::serialize(const Value& value, PropertyListFormat format) {
  auto p = toPlist(value, 0);
  if (!p) return p.error();
  char* out = nullptr;
  std::uint32_t len = 0;
  if (format == PropertyListFormat::Binary) {
    plist_to_bin(p.value().get(), &out, &len);
  } else {
    plist_to_xml(p.value().get(), &out, &len);
  }
  if (!out) return plistError(Code::notRepresentable, "The property list could not be written.");
  // The buffer belongs to libplist, so it is copied before the matching free function releases it.
  Data d(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + len);
  if (format == PropertyListFormat::Binary)
    plist_to_bin_free(out);
  else
    plist_to_xml_free(out);
  return d;
}

Result<Value> PropertyList::readFile(const std::filesystem::path& path) {
  auto bytes = readFileContents(path, kMaxInputBytes);
  if (!bytes) {
    // A file over the limit gets the same code that parse() gives for oversized bytes, so callers
    // need to handle one case, not two.
    if (bytes.error()->code == EFBIG)
      return plistError(Code::tooLarge, "The property list is too large.");
    return fileError(bytes.error());
  }
  return parse(bytes.value());
}

Result<void> PropertyList::writeFileAtomically(const std::filesystem::path& path,
                                               const Value& value, PropertyListFormat format,
                                               unsigned mode) {
  // Serializing comes first, so a value that has no property-list form fails before the file is
  // touched.
  auto bytes = serialize(value, format);
  if (!bytes) return bytes.error();
  // The namespace is spelled out because the bare name would find this member function and not the
  // platform's file writer.
  if (auto written = OrvantaPlatform::writeFileAtomically(path, bytes.value(), mode); !written)
    return fileError(written.error());
  return {};
}

}  // namespace OrvantaPlatform
