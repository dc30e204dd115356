#pragma once

#include <functional>
#include <optional>

#include "orvanta/featureflags/FeatureFlag.h"
#include "orvanta/featureflags/FeatureFlags.h"

namespace OrvantaFeatureFlag {

// Answers questions about flags.
class FeatureFlagsProvider {
 public:
  virtual ~FeatureFlagsProvider() = default;
  // Nothing when no set could be had.
  virtual void getAllFlags(std::function<void(const std::optional<FeatureFlags>&)> completion) = 0;
  // Nothing when no set could be had or the set lacks the key.
  virtual void getValue(FeatureFlagKey key,
                        std::function<void(const std::optional<FeatureFlag>&)> completion) = 0;
  virtual void refreshFeatureFlags() = 0;
};

}  // namespace OrvantaFeatureFlag
