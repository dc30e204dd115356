#pragma once

#include <memory>

#include "orvanta/featureflags/FeatureFlagsReader.h"
#include "orvanta/platform/storage/UserDefaults.h"

namespace OrvantaFeatureFlag {

// The user-defaults entry that keeps the flag set as a binary property list.
inline constexpr const char* featureFlagsDefaultsKey = "FeatureFlags";

// A flag store in any user-defaults domain. Answers at once, on the caller's
// thread; only a fresh set is kept and only a fresh one is given as such.
class UserDefaultsFeatureFlagsStore final : public FeatureFlagsStore {
 public:
  explicit UserDefaultsFeatureFlagsStore(std::shared_ptr<OrvantaPlatform::UserDefaults> defaults)
      : defaults_(std::move(defaults)) {}

  using FeatureFlagsStore::save;
  void loadFeatureFlags(LoadCompletion completion) override;
  void save(const FeatureFlags& featureFlags, SaveCompletion completion) override;

 private:
  FeatureFlagsFetchResult load() const;

  std::shared_ptr<OrvantaPlatform::UserDefaults> defaults_;
};

}  // namespace OrvantaFeatureFlag
