/*
 * Reads typed fields out of a Value tree and turns failures into errors that name the place in the
 * tree. KeyedDecodingContainer::make() accepts a map; the typed decoders then look up a key
 * through decode() and pass it a converter that yields the value or picks an error. Missing keys,
 * nulls, wrong types and integers that do not fit get different kinds. makeDecodingError() builds
 * the errors and adds the path to the text.
 */
#include "orvanta/model/Decoding.h"

namespace OrvantaModel {

using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Result;
using OrvantaPlatform::Value;

const char* typeName(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return "a boolean";
    case Value::Type::Integer:
      return "an integer";
    case Value::Type::Real:
      return "a real number";
    case Value::Type::String:
      return "a string";
    case Value::Type::Data:
      return "data";
    case Value::Type::Date:
      return "a date";
    case Value::Type::Array:
      return "an array";
    case Value::Type::Map:
      return "an object";
  }
  // Reached just for a type value outside the cases above. With no default label, compilers that
  // check enum switches can point out a newly added type.
  return "a value";
}

namespace {

// Separates null from a wrong type, so callers can tell an absent value from a malformed one.
ErrorPtr mismatch(const Value& v, std::string_view path, std::string_view expected) {
  if (v.isNull()) {
    return makeDecodingError(DecodingError::valueNotFound, path,
                             "Expected " + std::string(expected) + " but found null.");
  }
  return makeDecodingError(DecodingError::typeMismatch, path,
                           "Expected " + std::string(expected) + " but found " + typeName(v) + ".");
}

// An integer token outside the range of the type asked for.
ErrorPtr outOfRange(const Value& v, std::string_view path, std::string_view type) {
  return makeDecodingError(
      DecodingError::dataCorrupted, path,
      "The number " + v.toJSON() + " does not fit in " + std::string(type) + ".");
}

}  // namespace

ErrorPtr makeDecodingError(DecodingError kind, std::string_view codingPath,
                           std::string_view description) {
  using Traits = OrvantaPlatform::ErrorTraits<DecodingError>;
  std::string text(description);
  // An empty path, as at the root, adds no suffix.
  if (!codingPath.empty()) text += " (at " + std::string(codingPath) + ")";
  return OrvantaPlatform::makeError(std::string(Traits::domain()), Traits::code(kind), text);
}

Result<KeyedDecodingContainer> KeyedDecodingContainer::make(const Value& value,
                                                            std::string codingPath) {
  if (!value.isMap()) return mismatch(value, codingPath, "an object");
  return KeyedDecodingContainer(value, std::move(codingPath));
}

std::string KeyedDecodingContainer::pathFor(std::string_view key) const {
  // Skips the dot at the root: key "b" gives "b" there and "a.b" inside a container at "a".
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

bool KeyedDecodingContainer::contains(std::string_view key) const {
  // True for a key that holds null as well, although decodeValue() fails on it.
  return value_->get(key) != nullptr;
}

// The pointer returned refers to the value inside the tree, so it must not outlive that tree.
// Errors differ in path: in a container at "a", a missing "b" is reported at "a", since nothing
// exists below it, while a null "b" is reported at "a.b".
Result<const Value*> KeyedDecodingContainer::decodeValue(std::string_view key) const {
  const Value* v = value_->get(key);
  if (!v) {
    return makeDecodingError(DecodingError::keyNotFound, path_,
                             "No value for the key \"" + std::string(key) + "\".");
  }
  if (v->isNull()) {
    return makeDecodingError(DecodingError::valueNotFound, pathFor(key),
                             "Expected a value but found null.");
  }
  return v;
}

Result<std::string> KeyedDecodingContainer::decodeString(std::string_view key) const {
  return decode(key, decodeSingleString);
}

Result<bool> KeyedDecodingContainer::decodeBool(std::string_view key) const {
  return decode(key, [](const Value& v, const std::string& path) -> Result<bool> {
    if (auto b = v.asBool()) return *b;
    return mismatch(v, path, "a boolean");
  });
}

Result<std::int64_t> KeyedDecodingContainer::decodeInteger(std::string_view key) const {
  return decode(key, [](const Value& v, const std::string& path) -> Result<std::int64_t> {
    if (auto i = v.asInteger()) return *i;
    // Must come before the mismatch: the value is an integer, just too large or too small, and
    // "expected an integer but found an integer" would mislead.
    if (v.isInteger()) return outOfRange(v, path, "a signed 64-bit integer");
    return mismatch(v, path, "an integer");
  });
}

Result<std::uint64_t> KeyedDecodingContainer::decodeUnsigned(std::string_view key) const {
  return decode(key, [](const Value& v, const std::string& path) -> Result<std::uint64_t> {
    if (auto u = v.asUnsigned()) return *u;
    // Negative numbers end up here too: -1 is an integer but has no unsigned form, so the error is
    // dataCorrupted, not typeMismatch.
    if (v.isInteger()) return outOfRange(v, path, "an unsigned 64-bit integer");
    return mismatch(v, path, "an integer");
  });
}

Result<KeyedDecodingContainer> KeyedDecodingContainer::nestedContainer(std::string_view key) const {
  return decode(key, [](const Value& v, const std::string& path) {
    // The path passed in becomes the nested container's own, so errors found deeper down name the
    // whole route. A value that is not a map fails in make().
    return KeyedDecodingContainer::make(v, path);
  });
}

// Works on a bare value without a key, and also serves as the converter for decodeString(). Null
// is reported as valueNotFound through mismatch().
Result<std::string> decodeSingleString(const Value& value, std::string_view codingPath) {
  if (const std::string* s = value.asString()) return *s;
  return mismatch(value, codingPath, "a string");
}

}  // namespace OrvantaModel

std::optional<std::string> OrvantaPlatform::ErrorTraits<OrvantaModel::DecodingError>::description(
    OrvantaModel::DecodingError e) {
  switch (e) {
    case OrvantaModel::DecodingError::typeMismatch:
      return "The value has another type.";
    case OrvantaModel::DecodingError::valueNotFound:
      return "The value is missing.";
    case OrvantaModel::DecodingError::keyNotFound:
      return "The key is missing.";
    case OrvantaModel::DecodingError::dataCorrupted:
      return "The data is not valid.";
  }
  // Covers a number cast to the enum that matches no case: no description, rather than a wrong
  // one.
  return std::nullopt;
}
