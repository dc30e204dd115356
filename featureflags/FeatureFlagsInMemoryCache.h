#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "orvanta/featureflags/FeatureFlagsReader.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"

namespace OrvantaFeatureFlag {

// An in-memory cache in front of a store. A fresh cached set is answered at
// once on the caller's thread; reloads and saves run one at a time on a
// serial queue, and a save holds that queue until the store has answered.
class FeatureFlagsInMemoryCache final
    : public FeatureFlagsStore,
      public std::enable_shared_from_this<FeatureFlagsInMemoryCache> {
 public:
  static constexpr const char* kBarrierLabel = "FeatureFlagsInMemoryCacheBarrier";

  // With cacheOnInit, a reload from the store is scheduled at once.
  static std::shared_ptr<FeatureFlagsInMemoryCache> make(std::shared_ptr<FeatureFlagsStore> store,
                                                         bool cacheOnInit);

  using FeatureFlagsStore::save;
  void loadFeatureFlags(LoadCompletion completion) override;
  // The store must call its completion: the queue waits for it.
  void save(const FeatureFlags& featureFlags, SaveCompletion completion) override;
  bool answersNeedCurrentThread() const override;

 private:
  explicit FeatureFlagsInMemoryCache(std::shared_ptr<FeatureFlagsStore> store);

  void reload(LoadCompletion completion);
  std::optional<FeatureFlags> freshFeatureFlags() const;
  void keep(const FeatureFlags& flags);

  const OrvantaPlatform::DispatchQueuePtr barrier_;
  const std::shared_ptr<FeatureFlagsStore> store_;
  // Read on callers' threads, written in the store's completions.
  mutable std::mutex mutex_;
  std::optional<FeatureFlags> featureFlags_;
};

}  // namespace OrvantaFeatureFlag
