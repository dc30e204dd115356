/*
 * Converts values to and from a keyed archive: a property list whose "$objects" array holds the
 * objects flat, referring to one another by index. Writer walks a value, appends its parts to that
 * array and wraps the result in the outer map. Reader checks the outer map, then follows
 * references from the root and rebuilds the value, testing class names against the caller's set as
 * it goes. Each public call uses a fresh Writer or Reader, because both gather state for a single
 * archive.
 */
#include "orvanta/platform/data/KeyedArchive.h"

#include <algorithm>
#include <map>

namespace OrvantaPlatform {

namespace {

using Code = KeyedArchive::ErrorCode;

// Written as "$version", and the only version that open() accepts.
constexpr std::int64_t kArchiveVersion = 100000;

ErrorPtr archiveError(Code code, std::string description) {
  return makeError(KeyedArchive::kErrorDomain, static_cast<long>(code), std::move(description));
}

// A reference to slot n of "$objects".
Value uid(std::int64_t n) {
  return Value(Map{{"CF$UID", Value(static_cast<long long>(n))}});
}

// Strict on shape: a map with exactly this one key and a non-negative integer. A user's dictionary
// with the same key is not mistaken for a reference, since encode() stores its keys as separate
// objects under "NS.keys".
std::optional<std::int64_t> asUID(const Value& v) {
  const Map* m = v.asMap();
  if (!m || m->size() != 1 || m->begin()->first != "CF$UID") return std::nullopt;
  auto n = m->begin()->second.asInteger();
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// The kind must be one of the names listed here, as the lookup result is used unchecked. The
// object's own class comes first, then its ancestors.
const std::vector<std::string>& chainOf(std::string_view kind) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> chains = {
      {"NSDictionary", {"NSDictionary", "NSObject"}},
      {"NSArray", {"NSArray", "NSObject"}},
      {"NSDate", {"NSDate", "NSObject"}},
  };
  return chains.find(kind)->second;
}

class Writer {
 public:
  // Slot 0 is taken by the null marker, so reference 0 stands for null throughout.
  Writer() { objects_.push_back(Value("$null")); }

  // Returns the slot of the encoded value. A failure does not stop the walk: it sets failed_ and
  // yields 0, so the result means nothing until finish() has checked the flag.
  std::int64_t encode(const Value& v, std::size_t depth) {
    if (depth > PropertyList::kMaxDepth) {
      failed_ = true;
      return 0;
    }
    switch (v.type()) {
      case Value::Type::Null:
        return 0;
      case Value::Type::Bool:
      case Value::Type::Integer:
      case Value::Type::Real:
      case Value::Type::String:
      case Value::Type::Data:
        // Equal scalars are not shared; each occurrence gets a slot of its own.
        return append(v);
      case Value::Type::Date: {
        // Stored relative to the reference date rather than 1970; decodeObject() adds the same
        // offset back.
        Map o{{"NS.time", Value(v.asDate()->secondsSince1970 - Date::kReferenceDateOffset)}};
        o.set("$class", uid(classRef(chainOf("NSDate"))));
        return append(Value(std::move(o)));
      }
      case Value::Type::Array: {
        // The slot is reserved before the children so that the container precedes them, and is
        // filled by index because the appends may move the array's storage. For a root [true,
        // "a"], the array takes slot 1, the items 2 and 3, and the class description 4; slot 1
        // then receives references to 2, 3 and 4.
        std::int64_t self = reserve();
        Array refs;
        for (const Value& item : *v.asArray()) refs.push_back(uid(encode(item, depth + 1)));
        Map o{{"NS.objects", Value(std::move(refs))}};
        o.set("$class", uid(classRef(chainOf("NSArray"))));
        objects_[static_cast<std::size_t>(self)] = Value(std::move(o));
        return self;
      }
      case Value::Type::Map: {
        std::int64_t self = reserve();
        Array keys, values;
        for (const auto& [k, item] : *v.asMap()) {
          // Keys and values are paired only by position, so both arrays must grow together.
          keys.push_back(uid(append(Value(k))));
          values.push_back(uid(encode(item, depth + 1)));
        }
        Map o{{"NS.keys", Value(std::move(keys))}, {"NS.objects", Value(std::move(values))}};
        o.set("$class", uid(classRef(chainOf("NSDictionary"))));
        objects_[static_cast<std::size_t>(self)] = Value(std::move(o));
        return self;
      }
    }
    return 0;
  }

  // Unlike a dictionary, the object keeps its members directly under their own names. The class
  // list must not be empty.
  std::int64_t encodeObject(const ArchivedObject& obj) {
    std::int64_t self = reserve();
    Map o;
    for (const auto& [k, item] : obj.members) {
      // This key holds the class reference, so a member of that name would collide with it; the
      // whole archive is refused.
      if (k == "$class") {
        failed_ = true;
        continue;
      }
      o.set(k, uid(encode(item, 1)));
    }
    o.set("$class", uid(classRef(obj.classes)));
    objects_[static_cast<std::size_t>(self)] = Value(std::move(o));
    return self;
  }

  // Moves the object table out, so it must be the last call on a Writer.
  Result<Data> finish(std::int64_t root, PropertyListFormat format) {
    if (failed_) return archiveError(Code::unsupported, "The value cannot be archived.");
    Map top{{"$archiver", "NSKeyedArchiver"},
            {"$version", Value(static_cast<long long>(kArchiveVersion))},
            {"$top", Value(Map{{"root", uid(root)}})},
            {"$objects", Value(std::move(objects_))}};
    return PropertyList::serialize(Value(std::move(top)), format);
  }

 private:
  std::int64_t append(Value v) {
    objects_.push_back(std::move(v));
    return static_cast<std::int64_t>(objects_.size() - 1);
  }
  // The null placeholder must be replaced by the caller once the children are encoded.
  std::int64_t reserve() { return append(Value()); }
  std::int64_t classRef(const std::vector<std::string>& chain) {
    std::string key;
    // The line break keeps different chains apart: {"AB"} gives "AB\n" while {"A", "B"} gives
    // "A\nB\n". Objects with the same chain share one class description.
    for (const auto& c : chain) key += c + '\n';
    if (auto it = classes_.find(key); it != classes_.end()) return it->second;
    Array names(chain.begin(), chain.end());
    std::int64_t ref =
        append(Value(Map{{"$classname", Value(chain.front())}, {"$classes", Value(names)}}));
    classes_.emplace(std::move(key), ref);
    return ref;
  }

  Array objects_;
  std::map<std::string, std::int64_t> classes_;
  bool failed_ = false;
};

// open() must succeed before any decoding, as it sets objects_. Since that pointer leads into
// root_, a Reader should stay where it is once opened.
class Reader {
 public:
  // Checks the outer layout and returns the root reference.
  Result<std::int64_t> open(const Data& bytes) {
    auto parsed = PropertyList::parse(bytes);
    if (!parsed) return notArchive();
    root_ = std::move(parsed).value();
    const Map* top = root_.asMap();
    if (!top) return notArchive();
    const Value* archiver = top->find("$archiver");
    const Value* version = top->find("$version");
    const Value* topMap = top->find("$top");
    const Value* objects = top->find("$objects");
    if (!archiver || !archiver->asString() || *archiver->asString() != "NSKeyedArchiver" ||
        !version || version->asInteger() != kArchiveVersion || !topMap || !objects ||
        !objects->asArray())
      return notArchive();
    objects_ = objects->asArray();
    // decode() returns null for reference 0 without looking at the slot, so the marker is verified
    // here once.
    if (objects_->empty() || !(*objects_)[0].asString() || *(*objects_)[0].asString() != "$null")
      return notArchive();
    const Value* rootRef = topMap->get("root");
    auto ref = rootRef ? asUID(*rootRef) : std::nullopt;
    if (!ref) return notArchive();
    return *ref;
  }

  Result<Value> decode(std::int64_t ref, const std::set<std::string>& allowed, std::size_t depth) {
    if (ref < 0 || static_cast<std::size_t>(ref) >= objects_->size())
      return archiveError(Code::badReference, "The archive refers to a missing object.");
    // Null needs no permission: it is returned before any class check.
    if (ref == 0) return Value();
    // decoded_ counts visits, not distinct objects, because a shared object is expanded again at
    // each reference. Thirty nested arrays that each refer twice to the next would otherwise grow
    // to about a billion values from a small archive.
    if (depth > PropertyList::kMaxDepth || ++decoded_ > PropertyList::kMaxNodes)
      return archiveError(Code::unsupported, "The archive is too large or nested too deeply.");
    const Value& o = (*objects_)[static_cast<std::size_t>(ref)];
    switch (o.type()) {
      case Value::Type::String:
        // Plain scalars carry no class in the archive, so they are checked under the class name
        // they stand for.
        return checked(o, {"NSString"}, allowed);
      case Value::Type::Bool:
      case Value::Type::Integer:
      case Value::Type::Real:
        return checked(o, {"NSNumber"}, allowed);
      case Value::Type::Data:
        return checked(o, {"NSData"}, allowed);
      case Value::Type::Map:
        break;
      default:
        return malformed();
    }
    // A slot must hold an object, not a further reference.
    if (asUID(o)) return malformed();
    auto chain = classChain(*o.asMap());
    if (!chain) return chain.error();
    // Checked before the contents are decoded, so a refused container's children are not visited.
    if (!isAllowed(*chain, allowed))
      return archiveError(Code::classNotAllowed, "The archive holds an object of class " +
                                                     chain->front() + ", which is not allowed.");
    // path_ holds only the containers now being decoded, so sharing is allowed and only a link
    // back to an ancestor fails. If array 1 lists array 2 twice, both decode; if array 2 lists
    // array 1, the path {1, 2} already contains 1.
    if (std::find(path_.begin(), path_.end(), ref) != path_.end())
      return archiveError(Code::cycle, "The archive holds a reference cycle.");
    path_.push_back(ref);
    auto out = decodeObject(*o.asMap(), *chain, allowed, depth);
    // The result is kept in a variable so that the path is popped on failure as well.
    path_.pop_back();
    return out;
  }

  Result<ArchivedObject> decodeCustom(std::int64_t ref, const std::set<std::string>& topLevel,
                                      const std::set<std::string>& memberClasses) {
    // Slot 0 is refused too: a null root is not an object.
    if (ref <= 0 || static_cast<std::size_t>(ref) >= objects_->size())
      return archiveError(Code::badReference, "The archive's root is not an object.");
    const Value& o = (*objects_)[static_cast<std::size_t>(ref)];
    if (!o.asMap() || asUID(o)) return malformed();
    auto chain = classChain(*o.asMap());
    if (!chain) return chain.error();
    if (!isAllowed(*chain, topLevel))
      return archiveError(Code::classNotAllowed,
                          "The archive's root class " + chain->front() + " is not allowed.");
    ArchivedObject out{*chain, {}};
    // Puts the root on the path, so a member leading back to it is seen as a cycle.
    path_.push_back(ref);
    for (const auto& [key, member] : *o.asMap()) {
      if (key == "$class") continue;
      if (auto r = asUID(member)) {
        auto v = decode(*r, memberClasses, 1);
        if (v) out.members.set(key, std::move(v).value());
      } else if (member.isBool() || member.isNumber()) {
        out.members.set(key, member);  // scalars are stored inline, without a class
      }
    }
    path_.pop_back();
    return out;
  }

 private:
  static ErrorPtr notArchive() {
    return archiveError(Code::notAnArchive, "The data is not a keyed archive.");
  }
  static ErrorPtr malformed() {
    return archiveError(Code::notAnArchive, "The keyed archive is malformed.");
  }
  // One match anywhere in the chain is enough: {"NSMutableArray", "NSArray", "NSObject"} passes
  // when only "NSArray" is allowed. Allowing "NSObject" therefore admits every chain that lists
  // it.
  static bool isAllowed(const std::vector<std::string>& chain,
                        const std::set<std::string>& allowed) {
    return std::any_of(chain.begin(), chain.end(), [&](const auto& c) { return allowed.count(c); });
  }
  static bool has(const std::vector<std::string>& chain, std::string_view name) {
    return std::find(chain.begin(), chain.end(), name) != chain.end();
  }
  static Result<Value> checked(const Value& v, const std::vector<std::string>& chain,
                               const std::set<std::string>& allowed) {
    if (!isAllowed(chain, allowed))
      return archiveError(Code::classNotAllowed, "The archive holds an object of class " +
                                                     chain.front() + ", which is not allowed.");
    return v;
  }

  // Puts "$classname" first and then adds the names in "$classes" not yet present, so "NSDate"
  // with ["NSDate", "NSObject"] gives two names. On success the chain has at least one name, which
  // callers rely on when they use front().
  Result<std::vector<std::string>> classChain(const Map& object) {
    const Value* cls = object.find("$class");
    auto ref = cls ? asUID(*cls) : std::nullopt;
    if (!ref) return malformed();
    if (*ref <= 0 || static_cast<std::size_t>(*ref) >= objects_->size())
      return archiveError(Code::badReference, "The archive refers to a missing class.");
    const Map* desc = (*objects_)[static_cast<std::size_t>(*ref)].asMap();
    const Value* name = desc ? desc->find("$classname") : nullptr;
    if (!name || !name->asString()) return malformed();
    std::vector<std::string> chain{*name->asString()};
    if (const Value* classes = desc->find("$classes")) {
      if (!classes->asArray()) return malformed();
      for (const Value& c : *classes->asArray()) {
        if (!c.asString()) return malformed();
        if (!has(chain, *c.asString())) chain.push_back(*c.asString());
      }
    }
    return chain;
  }

  // Keeps the order of the list and stops at the first item that fails, returning that item's
  // error.
  Result<Array> decodeRefs(const Map& object, std::string_view key,
                           const std::set<std::string>& allowed, std::size_t depth) {
    const Value* list = object.find(key);
    if (!list || !list->asArray()) return malformed();
    Array out;
    for (const Value& item : *list->asArray()) {
      auto ref = asUID(item);
      if (!ref) return malformed();
      auto v = decode(*ref, allowed, depth + 1);
      if (!v) return v.error();
      out.push_back(std::move(v).value());
    }
    return out;
  }

  // The first matching branch decides, by any name in the chain, so a subclass is read in the form
  // of its listed ancestor.
  Result<Value> decodeObject(const Map& o, const std::vector<std::string>& chain,
                             const std::set<std::string>& allowed, std::size_t depth) {
    if (has(chain, "NSDictionary")) {
      // Keys pass the same class check as values, so a dictionary with plain string keys needs
      // "NSString" in the allowed set.
      auto keys = decodeRefs(o, "NS.keys", allowed, depth);
      if (!keys) return keys.error();
      auto values = decodeRefs(o, "NS.objects", allowed, depth);
      if (!values) return values.error();
      if (keys->size() != values->size()) return malformed();
      Map out;
      for (std::size_t i = 0; i < keys->size(); ++i) {
        const std::string* k = (*keys)[i].asString();
        if (!k) return archiveError(Code::unsupported, "Only string keys are supported.");
        out.set(*k, std::move((*values)[i]));
      }
      return Value(std::move(out));
    }
    if (has(chain, "NSArray")) {
      auto values = decodeRefs(o, "NS.objects", allowed, depth);
      if (!values) return values.error();
      return Value(std::move(values).value());
    }
    if (has(chain, "NSString")) {
      // The text is read straight from the member, not through a reference; "NS.data" below works
      // the same way.
      const Value* s = o.find("NS.string");
      if (!s || !s->asString()) return malformed();
      return *s;
    }
    if (has(chain, "NSData")) {
      const Value* d = o.find("NS.data");
      if (!d || !d->asData()) return malformed();
      return *d;
    }
    if (has(chain, "NSDate")) {
      const Value* t = o.find("NS.time");
      auto secs = t ? t->asReal() : std::nullopt;
      if (!secs) return malformed();
      return Value(Date{*secs + Date::kReferenceDateOffset});
    }
    // Being in the allowed set is not enough: a class that matches none of the forms above has no
    // plain value to become.
    return archiveError(Code::unsupported, "Objects of class " + chain.front() +
                                               " cannot be unarchived as plain values.");
  }

  Value root_;
  const Array* objects_ = nullptr;
  std::vector<std::int64_t> path_;
  std::size_t decoded_ = 0;
};

}  // namespace

Result<Data> KeyedArchive::archive(const Value& root, PropertyListFormat format) {
  Writer w;
  // The reference is usable only if finish() succeeds, which reports a value nested too deeply.
  std::int64_t ref = w.encode(root, 0);
  return w.finish(ref, format);
}

Result<Value> KeyedArchive::unarchive(const Data& bytes,
                                      const std::set<std::string>& allowedClasses) {
  Reader r;
  auto root = r.open(bytes);
  if (!root) return root.error();
  return r.decode(*root, allowedClasses, 0);
}

Result<Data> KeyedArchive::archiveObject(const ArchivedObject& root, PropertyListFormat format) {
  // The first name becomes "$classname", and classRef() reads it without checking that there is
  // one.
  if (root.classes.empty() || root.classes.front().empty())
    return archiveError(Code::unsupported, "An archived object needs a class name.");
  Writer w;
  std::int64_t ref = w.encodeObject(root);
  return w.finish(ref, format);
}

// Two separate sets apply: allowedTopLevel to the root's class chain, memberClasses to everything
// reached through its members.
Result<ArchivedObject> KeyedArchive::unarchiveObject(const Data& bytes,
                                                     const std::set<std::string>& allowedTopLevel,
                                                     const std::set<std::string>& memberClasses) {
  Reader r;
  auto root = r.open(bytes);
  if (!root) return root.error();
  return r.decodeCustom(*root, allowedTopLevel, memberClasses);
}

}  // namespace OrvantaPlatform
