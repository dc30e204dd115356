/*
 * Answers from memory while the kept set is fresh and turns to the wrapped store otherwise. A load
 * looks in memory on the caller's thread, and a miss moves to the serial queue that saves also
 * use. Memory takes a set only after the store has reported success, and the mutex is released
 * before any completion runs.
 */
#include "orvanta/featureflags/FeatureFlagsInMemoryCache.h"

#include <utility>

namespace OrvantaFeatureFlag {

std::shared_ptr<FeatureFlagsInMemoryCache> FeatureFlagsInMemoryCache::make(
    std::shared_ptr<FeatureFlagsStore> store, bool cacheOnInit) {
  std::shared_ptr<FeatureFlagsInMemoryCache> cache(new FeatureFlagsInMemoryCache(std::move(store)));
  // This cannot move into the constructor: reload calls shared_from_this, which throws until a
  // shared_ptr owns the object.
  if (cacheOnInit) cache->reload(nullptr);
  return cache;
}

FeatureFlagsInMemoryCache::FeatureFlagsInMemoryCache(std::shared_ptr<FeatureFlagsStore> store)
    : barrier_(OrvantaPlatform::DispatchQueue::makeSerial(kBarrierLabel)),
      store_(std::move(store)) {}

std::optional<FeatureFlags> FeatureFlagsInMemoryCache::freshFeatureFlags() const {
  std::lock_guard lock(mutex_);
  // Freshness is judged at each read, so an expired set stays in place but is no longer given out.
  if (featureFlags_ && featureFlags_->isFresh()) return featureFlags_;
  return std::nullopt;
}

void FeatureFlagsInMemoryCache::keep(const FeatureFlags& flags) {
  std::lock_guard lock(mutex_);
  featureFlags_ = flags;
}

void FeatureFlagsInMemoryCache::loadFeatureFlags(LoadCompletion completion) {
  if (auto fresh = freshFeatureFlags()) {
    if (completion) completion(*fresh);
    return;
  }
  reload(std::move(completion));
}

void FeatureFlagsInMemoryCache::reload(LoadCompletion completion) {
  barrier_->async([self = shared_from_this(), completion = std::move(completion)] {
    // Work queued earlier may have filled the cache since the caller's miss, which saves a trip to
    // the store.
    if (auto fresh = self->freshFeatureFlags()) {
      if (completion) completion(*fresh);
      return;
    }
    self->store_->loadFeatureFlags([self, completion](const FeatureFlagsFetchResult& result) {
      // A failure leaves the earlier set in memory.
      if (result.ok()) self->keep(result.value());
      if (completion) completion(result);
    });
  });
}

void FeatureFlagsInMemoryCache::save(const FeatureFlags& featureFlags, SaveCompletion completion) {
  barrier_->async([self = shared_from_this(), featureFlags, completion = std::move(completion)] {
    // A semaphore, not a flag checked before waiting: a store that answers on
    // this thread has signalled before the wait begins.
    auto stored = std::make_shared<OrvantaPlatform::DispatchSemaphore>(0);
    self->store_->save(featureFlags, [self, featureFlags, completion,
                                      stored](const FeatureFlagsSaveResult& result) {
      if (result.ok()) self->keep(featureFlags);
      if (completion) completion(result);
      // Signalled last, so the next queued work finds the set kept and the completion finished.
      stored->signal();
    });
    stored->wait();
  });
}

bool FeatureFlagsInMemoryCache::answersNeedCurrentThread() const {
  return barrier_->isCurrent() || store_->answersNeedCurrentThread();
}

}  // namespace OrvantaFeatureFlag
