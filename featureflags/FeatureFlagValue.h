#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaFeatureFlag {

// One flag's value: a Bool, a Double, an Int or a String.
class FeatureFlagValue {
 public:
  enum class Case { boolean, double_, int_, string };
  // The payload; its index is the case's position.
  using AssociatedValue = std::variant<bool, double, std::int64_t, std::string>;

  static FeatureFlagValue boolean(bool b) { return FeatureFlagValue(AssociatedValue(b)); }
  static FeatureFlagValue double_(double d) { return FeatureFlagValue(AssociatedValue(d)); }
  static FeatureFlagValue int_(std::int64_t i) { return FeatureFlagValue(AssociatedValue(i)); }
  static FeatureFlagValue string(std::string s) {
    return FeatureFlagValue(AssociatedValue(std::move(s)));
  }

  Case kind() const { return static_cast<Case>(value_.index()); }
  const AssociatedValue& associatedValue() const { return value_; }

  // "true"/"false"; a double's shortest text that reads back the same, whole
  // numbers keeping ".0"; an int's decimal text; a string itself.
  std::string stringValue() const;
  std::string description() const { return stringValue(); }

  // Same case and equal payload; a not-a-number double equals nothing.
  bool operator==(const FeatureFlagValue& other) const { return value_ == other.value_; }

 private:
  explicit FeatureFlagValue(AssociatedValue value) : value_(std::move(value)) {}

  AssociatedValue value_;
};

struct FeatureFlagValueError {
  enum class Case { decoding };
  Case kind = Case::decoding;
  std::string message;

  static FeatureFlagValueError decoding(std::string message) {
    return {Case::decoding, std::move(message)};
  }
  bool operator==(const FeatureFlagValueError&) const = default;
};

// A value coded as a single value of its own type.
OrvantaPlatform::Value encodeFeatureFlagValue(const FeatureFlagValue& value);
// Tries Bool, Int, Double and String in this order. An Int comes only from an
// integer node, so a whole real stays a Double. codingPath names the value
// in the failure's message.
OrvantaPlatform::Result<FeatureFlagValue> decodeFeatureFlagValue(
    const OrvantaPlatform::Value& value, std::string_view codingPath);

}  // namespace OrvantaFeatureFlag

template <>
struct std::hash<OrvantaFeatureFlag::FeatureFlagValue> {
  std::size_t operator()(const OrvantaFeatureFlag::FeatureFlagValue& value) const noexcept;
};

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaFeatureFlag::FeatureFlagValueError> {
  static constexpr std::string_view domain() {
    return "OrvantaFeatureFlag.FeatureFlagValue.FeatureFlagValueError";
  }
  static long code(const OrvantaFeatureFlag::FeatureFlagValueError& e) {
    return static_cast<long>(e.kind);
  }
  static std::optional<std::string> description(
      const OrvantaFeatureFlag::FeatureFlagValueError& e) {
    return e.message;
  }
};
