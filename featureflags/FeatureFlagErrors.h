#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orvanta/featureflags/FeatureFlags.h"
#include "orvanta/platform/base/Error.h"

namespace OrvantaFeatureFlag {

// Why loading flags failed. The message travels in the value; a stale set
// is carried along.
struct FeatureFlagFetchError {
  // The position of a case is its error code, from api = 0 to userDefaults = 3, so inserting or
  // reordering cases changes the codes reported.
  enum class Case { api, decode, stale, userDefaults };
  Case kind = Case::api;
  std::string message;
  std::optional<FeatureFlags> staleFlags;

  static FeatureFlagFetchError api(std::string m) { return {Case::api, std::move(m), {}}; }
  static FeatureFlagFetchError decode(std::string m) { return {Case::decode, std::move(m), {}}; }
  static FeatureFlagFetchError stale(std::string m, FeatureFlags flags) {
    return {Case::stale, std::move(m), std::move(flags)};
  }
  static FeatureFlagFetchError userDefaults(std::string m) {
    return {Case::userDefaults, std::move(m), {}};
  }
  bool operator==(const FeatureFlagFetchError&) const = default;
};

// Why saving flags failed.
struct FeatureFlagSaveError {
  // Numbered apart from the fetch cases: stale is 1 here but 2 there, so a code has a meaning only
  // together with its domain.
  enum class Case { encode, stale, userDefaults };
  Case kind = Case::encode;
  std::string message;
  std::optional<FeatureFlags> staleFlags;

  static FeatureFlagSaveError encode(std::string m) { return {Case::encode, std::move(m), {}}; }
  static FeatureFlagSaveError stale(std::string m, FeatureFlags flags) {
    return {Case::stale, std::move(m), std::move(flags)};
  }
  static FeatureFlagSaveError userDefaults(std::string m) {
    return {Case::userDefaults, std::move(m), {}};
  }
  bool operator==(const FeatureFlagSaveError&) const = default;
};

// A flag set or the error E of getting or keeping it.
template <class E>
class FeatureFlagsResult {
 public:
  // Both constructors are implicit on purpose of use: a function or callback that takes a result
  // can be handed a plain flag set or a plain error.
  FeatureFlagsResult(FeatureFlags flags) : v_(std::move(flags)) {}
  FeatureFlagsResult(E error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  // Needs ok() to be true; on an error, std::get throws std::bad_variant_access. error() has the
  // opposite precondition.
  const FeatureFlags& value() const { return std::get<0>(v_); }
  const E& error() const { return std::get<1>(v_); }
  bool operator==(const FeatureFlagsResult&) const = default;

 private:
  std::variant<FeatureFlags, E> v_;
};

using FeatureFlagsFetchResult = FeatureFlagsResult<FeatureFlagFetchError>;
using FeatureFlagsSaveResult = FeatureFlagsResult<FeatureFlagSaveError>;

}  // namespace OrvantaFeatureFlag

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaFeatureFlag::FeatureFlagFetchError> {
  static constexpr std::string_view domain() { return "OrvantaFeatureFlag.FeatureFlagFetchError"; }
  static long code(const OrvantaFeatureFlag::FeatureFlagFetchError& e) {
    return static_cast<long>(e.kind);
  }
  // No text is offered through the trait, so a caller that wants the message reads it from the
  // error value itself.
  static std::optional<std::string> description(const OrvantaFeatureFlag::FeatureFlagFetchError&) {
    return std::nullopt;
  }
};

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaFeatureFlag::FeatureFlagSaveError> {
  static constexpr std::string_view domain() { return "OrvantaFeatureFlag.FeatureFlagSaveError"; }
  static long code(const OrvantaFeatureFlag::FeatureFlagSaveError& e) {
    return static_cast<long>(e.kind);
  }
  static std::optional<std::string> description(const OrvantaFeatureFlag::FeatureFlagSaveError&) {
    return std::nullopt;
  }
};
