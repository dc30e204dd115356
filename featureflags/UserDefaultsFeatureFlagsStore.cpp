/*
 * Keeps one flag set under a single user-defaults key, encoded on save and decoded on load, both
 * finished before the call returns. Freshness is checked in both directions, because a set that
 * was fresh when saved can expire while stored.
 */
#include "orvanta/featureflags/UserDefaultsFeatureFlagsStore.h"

#include "orvanta/featureflags/FeatureFlagsCoding.h"
#include "orvanta/platform/data/ValueCoder.h"

namespace OrvantaFeatureFlag {

FeatureFlagsFetchResult UserDefaultsFeatureFlagsStore::load() const {
  auto data = defaults_->data(featureFlagsDefaultsKey);
  if (!data)
    return FeatureFlagFetchError::userDefaults("Failed to find FeatureFlags in UserDefaults.");
  auto flags = decodeFeatureFlags(*data, OrvantaPlatform::PropertyListCoder());
  if (!flags)
    return FeatureFlagFetchError::decode("Failed to decode FeatureFlags from UserDefaults.");
  // The stale error carries the decoded set, which lets a caller fall back on it when no newer one
  // can be had.
  if (!flags->isFresh())
    return FeatureFlagFetchError::stale("FeatureFlags in UserDefaults is stale.", *flags);
  return *flags;
}

void UserDefaultsFeatureFlagsStore::loadFeatureFlags(LoadCompletion completion) {
  auto result = load();
  if (completion) completion(result);
}

void UserDefaultsFeatureFlagsStore::save(const FeatureFlags& featureFlags,
                                         SaveCompletion completion) {
  // The lambda gathers every outcome into one result, so the completion is called from a single
  // place.
  auto result = [&]() -> FeatureFlagsSaveResult {
    // Checked before anything is written, so a stale set cannot replace the stored entry.
    if (!featureFlags.isFresh())
      return FeatureFlagSaveError::stale(
          "Attempt to save stale feature flags [" + featureFlags.description() + "] ignored.",
          featureFlags);
    auto data = encodeFeatureFlags(featureFlags, OrvantaPlatform::PropertyListCoder(
                                                     OrvantaPlatform::PropertyListFormat::Binary));
    if (!data)
      return FeatureFlagSaveError::encode("Failed to encode feature flags [" +
                                          featureFlags.description() + "].");
    // Stored as a data value, the kind that load asks for.
    defaults_->set(featureFlagsDefaultsKey, OrvantaPlatform::Value(std::move(data).value()));
    return featureFlags;
  }();
  if (completion) completion(result);
}

}  // namespace OrvantaFeatureFlag
