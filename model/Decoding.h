#pragma once

// The standard JSON decoder's rules and failures, by which the model's records
// are read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaModel {

// The standard decoder's failure kinds: a value of another type, a null where
// a value is required, a missing key, and a value outside its type's range.
enum class DecodingError { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

// "null", "a boolean", "an integer", "a real number", "a string", "data",
// "a date", "an array" or "an object": the type of a value, for messages.
const char* typeName(const OrvantaPlatform::Value& value);

OrvantaPlatform::ErrorPtr makeDecodingError(DecodingError kind, std::string_view codingPath,
                                            std::string_view description);

// A keyed view of one JSON object with the standard decoder's rules: keys are
// exact, and a missing key, a null or a value of another type is an error.
// Integers come only from integer tokens; booleans are never numbers. The
// viewed value must outlive the container.
class KeyedDecodingContainer {
 public:
  static OrvantaPlatform::Result<KeyedDecodingContainer> make(const OrvantaPlatform::Value& value,
                                                              std::string codingPath = {});

  bool contains(std::string_view key) const;
  // The present, non-null value under key.
  OrvantaPlatform::Result<const OrvantaPlatform::Value*> decodeValue(std::string_view key) const;
  OrvantaPlatform::Result<std::string> decodeString(std::string_view key) const;
  OrvantaPlatform::Result<bool> decodeBool(std::string_view key) const;
  OrvantaPlatform::Result<std::int64_t> decodeInteger(std::string_view key) const;
  // An integer from 0 to 2^64-1.
  OrvantaPlatform::Result<std::uint64_t> decodeUnsigned(std::string_view key) const;
  OrvantaPlatform::Result<KeyedDecodingContainer> nestedContainer(std::string_view key) const;

  // Decodes the value under key with decode(value, codingPath).
  template <class F>
  auto decode(std::string_view key, F&& fn) const
      -> decltype(fn(std::declval<const OrvantaPlatform::Value&>(), std::string{})) {
    auto v = decodeValue(key);
    if (!v) return v.error();
    return fn(**v, pathFor(key));
  }

  const std::string& codingPath() const { return path_; }
  std::string pathFor(std::string_view key) const;

 private:
  KeyedDecodingContainer(const OrvantaPlatform::Value& value, std::string path)
      : value_(&value), path_(std::move(path)) {}

  const OrvantaPlatform::Value* value_;
  std::string path_;
};

// A single string value, as a single-value container decodes it.
OrvantaPlatform::Result<std::string> decodeSingleString(const OrvantaPlatform::Value& value,
                                                        std::string_view codingPath);

// The value of a decoding that may fail without failing the whole record.
template <class T>
std::optional<T> valueOrNothing(OrvantaPlatform::Result<T> result) {
  if (!result) return std::nullopt;
  return std::move(result).value();
}

}  // namespace OrvantaModel

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaModel::DecodingError> {
  static constexpr std::string_view domain() { return "OrvantaModel.DecodingError"; }
  static long code(OrvantaModel::DecodingError e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaModel::DecodingError e);
};
