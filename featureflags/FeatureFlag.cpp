#include "orvanta/featureflags/FeatureFlag.h"

namespace OrvantaFeatureFlag {

FeatureFlagDictionary makeFeatureFlagDictionary(const std::vector<FeatureFlag>& flags) {
  FeatureFlagDictionary out;
  // Plain insert would keep the first value of a repeated key instead.
  for (const auto& flag : flags) out.insert_or_assign(flag.key, flag.value);
  return out;
}

}  // namespace OrvantaFeatureFlag
