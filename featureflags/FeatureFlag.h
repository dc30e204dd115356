#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "orvanta/featureflags/FeatureFlagKey.h"
#include "orvanta/featureflags/FeatureFlagValue.h"

namespace OrvantaFeatureFlag {

// The flags of a set, in the keys' declaration order.
using FeatureFlagDictionary = std::map<FeatureFlagKey, FeatureFlagValue>;

// One key with its value. Equal when both are; hashed by the key alone.
struct FeatureFlag {
  FeatureFlagKey key;
  FeatureFlagValue value;

  bool operator==(const FeatureFlag&) const = default;
};

// Each flag in list order sets its key, so the last of a repeated key wins.
FeatureFlagDictionary makeFeatureFlagDictionary(const std::vector<FeatureFlag>& flags);

}  // namespace OrvantaFeatureFlag

template <>
struct std::hash<OrvantaFeatureFlag::FeatureFlag> {
  std::size_t operator()(const OrvantaFeatureFlag::FeatureFlag& flag) const noexcept {
    return std::hash<OrvantaFeatureFlag::FeatureFlagKey>{}(flag.key);
  }
};
