#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaCore {

// How a T is read from a value: scalars here; any type with a static
// fromValue(const Value&) returning Result<T> or std::optional<T>.
template <class T>
std::optional<T> decodeValue(const OrvantaPlatform::Value& value) {
  if constexpr (std::same_as<T, bool>) {
    return value.asBool();
  } else if constexpr (std::same_as<T, std::string>) {
    const std::string* s = value.asString();
    return s ? std::optional<std::string>(*s) : std::nullopt;
  } else if constexpr (std::integral<T> && std::is_signed_v<T>) {
    auto i = value.asInteger();
    if (!i || *i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max())
      return std::nullopt;
    return static_cast<T>(*i);
  } else if constexpr (std::integral<T>) {
    auto u = value.asUnsigned();
    if (!u || *u > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*u);
  } else if constexpr (std::floating_point<T>) {
    auto d = value.asReal();
    return d ? std::optional<T>(static_cast<T>(*d)) : std::nullopt;
  } else {
    auto decoded = T::fromValue(value);
    if (!decoded) return std::nullopt;
    return std::optional<T>(std::move(*decoded));
  }
}

// A value that decodes or, instead of failing, holds nothing.
template <class T>
struct FailableDecodable {
  std::optional<T> value;

  static FailableDecodable fromValue(const OrvantaPlatform::Value& v) {
    return FailableDecodable{decodeValue<T>(v)};
  }

  // Each element of an array, failing elements as nothing; nothing when v
  // is not an array.
  static std::optional<std::vector<FailableDecodable>> listFromValue(
      const OrvantaPlatform::Value& v) {
    const OrvantaPlatform::Array* items = v.asArray();
    if (!items) return std::nullopt;
    std::vector<FailableDecodable> out;
    out.reserve(items->size());
    for (const auto& item : *items) out.push_back(fromValue(item));
    return out;
  }
};

}  // namespace OrvantaCore
