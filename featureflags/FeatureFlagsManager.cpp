/*
 * Chains a local store and a remote reader into one answer per request. loadFlags holds the whole
 * order of fallbacks; getAllFlags and getValue are thin layers over it, while refreshFeatureFlags
 * skips the local look-up and only updates the local store. Errors end here: callers receive a set
 * or nothing.
 */
#include "orvanta/featureflags/FeatureFlagsManager.h"

#include <utility>

namespace OrvantaFeatureFlag {

namespace {

using FlagsCompletion = std::function<void(const std::optional<FeatureFlags>&)>;

// A success gives its set, a stale failure the set it carries, any other
// failure nothing.
void deliverFlagsResult(const FeatureFlagsFetchResult& result, const FlagsCompletion& completion) {
  // Calling an empty std::function would throw, so a missing completion is checked first.
  if (!completion) return;
  if (result.ok())
    completion(result.value());
  else
    completion(result.error().staleFlags);
}

}  // namespace

std::shared_ptr<FeatureFlagsManager> FeatureFlagsManager::make(
    std::shared_ptr<FeatureFlagsStore> local, std::shared_ptr<FeatureFlagsReader> remote,
    std::chrono::steady_clock::duration syncWait) {
  // The shared_ptr is essential: without an owner weak_from_this would be empty, and a local miss
  // would never go on to the remote.
  return std::shared_ptr<FeatureFlagsManager>(
      new FeatureFlagsManager(std::move(local), std::move(remote), syncWait));
}

FeatureFlagsManager::FeatureFlagsManager(std::shared_ptr<FeatureFlagsStore> local,
                                         std::shared_ptr<FeatureFlagsReader> remote,
                                         std::chrono::steady_clock::duration syncWait)
    : local_(std::move(local)), remote_(std::move(remote)), syncWait_(syncWait) {}

void FeatureFlagsManager::getAllFlags(FlagsCompletion completion) {
  loadFlags(std::move(completion), nullptr);
}

void FeatureFlagsManager::loadFlags(FlagsCompletion completion,
                                    std::function<void()> onAskingRemote) {
  local_->loadFeatureFlags(
      [weak = weak_from_this(), completion = std::move(completion),
       onAskingRemote = std::move(onAskingRemote)](const FeatureFlagsFetchResult& localResult) {
        auto self = weak.lock();
        // Once the manager is gone the remote is not asked; a stale local failure still delivers
        // the set it carries.
        if (!self || localResult.ok()) {
          deliverFlagsResult(localResult, completion);
          return;
        }
        // This must come before the request: getValueSync uses it to end its wait when the
        // remote's answer would need the waiting thread.
        if (onAskingRemote) onAskingRemote();
        // From here the manager is held strongly until the remote has answered. The local error is
        // copied because it is needed after this callback returns.
        self->remote_->loadFeatureFlags([self, localError = localResult.error(),
                                         completion](const FeatureFlagsFetchResult& remoteResult) {
          if (remoteResult.ok()) {
            // The save's outcome is not looked at, so a failed save does not change the answer.
            self->local_->save(remoteResult.value());
            deliverFlagsResult(remoteResult, completion);
          } else if (localError.kind == FeatureFlagFetchError::Case::stale) {
            deliverFlagsResult(localError, completion);
          } else {
            deliverFlagsResult(remoteResult, completion);
          }
        });
      });
}

void FeatureFlagsManager::getValue(
    FeatureFlagKey key, std::function<void(const std::optional<FeatureFlag>&)> completion) {
  getAllFlags([key, completion = std::move(completion)](const std::optional<FeatureFlags>& flags) {
    if (!completion) return;
    // No set and a set without the key both become an empty value here.
    std::optional<FeatureFlagValue> value = flags ? (*flags)[key] : std::nullopt;
    completion(value ? std::optional<FeatureFlag>(FeatureFlag{key, *value}) : std::nullopt);
  });
}

void FeatureFlagsManager::refreshFeatureFlags() {
  // The weak hold lets the manager go while a refresh is under way; a late answer is then dropped.
  // A failed refresh leaves the local set untouched.
  remote_->loadFeatureFlags([weak = weak_from_this()](const FeatureFlagsFetchResult& result) {
    auto self = weak.lock();
    if (self && result.ok()) self->local_->save(result.value());
  });
}

}  // namespace OrvantaFeatureFlag
