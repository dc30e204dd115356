#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "orvanta/featureflags/FeatureFlagsProvider.h"
#include "orvanta/featureflags/FeatureFlagsReader.h"
#include "orvanta/platform/concurrency/AnswerBox.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"

namespace OrvantaFeatureFlag {

// Answers from the local store first and from the remote reader when the
// local one has nothing fresh, falling back to stale local flags when the
// remote fails: fresh local, fresh remote (kept locally), stale local, none.
// Made only by make(), in a shared_ptr: loads hold it weakly. Takes no lock;
// completions run where local and remote complete.
class FeatureFlagsManager : public FeatureFlagsProvider,
                            public std::enable_shared_from_this<FeatureFlagsManager> {
 public:
  static constexpr std::chrono::seconds kSyncWait{5};

  static std::shared_ptr<FeatureFlagsManager> make(
      std::shared_ptr<FeatureFlagsStore> local, std::shared_ptr<FeatureFlagsReader> remote,
      std::chrono::steady_clock::duration syncWait = kSyncWait);

  void getAllFlags(std::function<void(const std::optional<FeatureFlags>&)> completion) override;
  void getValue(FeatureFlagKey key,
                std::function<void(const std::optional<FeatureFlag>&)> completion) override;
  void refreshFeatureFlags() override;

  // The flag's payload when it is exactly of type T (no conversion between
  // number types), otherwise defaultValue. Waits up to the sync wait (5 s) for
  // the answer; an answer after that is dropped. It does not wait for an
  // answer that needs the calling thread: the local store's, called on the
  // store's own queue, or the remote's, once the local store has failed,
  // called on the queue the remote answers on.
  template <class T>
  T getValueSync(FeatureFlagKey key, T defaultValue) {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                      std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>,
                  "a flag's payload is a bool, a double, an int64_t or a string");
    auto box = std::make_shared<OrvantaPlatform::AnswerBox<std::optional<T>>>();
    std::function<void()> onAskingRemote;
    if (remote_->answersNeedCurrentThread()) onAskingRemote = [box] { box->put(std::nullopt); };
    loadFlags(
        [box, key](const std::optional<FeatureFlags>& flags) {
          std::optional<T> found;
          if (flags) {
            if (auto value = (*flags)[key]) {
              if (const T* payload = std::get_if<T>(&value->associatedValue())) found = *payload;
            }
          }
          box->put(std::move(found));
        },
        std::move(onAskingRemote));
    const auto wait = local_->answersNeedCurrentThread()
                          ? std::chrono::steady_clock::duration::zero()
                          : syncWait_;
    auto answered = box->waitUntil(std::chrono::steady_clock::now() + wait);
    if (!answered || !*answered) return defaultValue;
    return std::move(**answered);
  }

  const std::shared_ptr<FeatureFlagsStore>& local() const { return local_; }
  const std::shared_ptr<FeatureFlagsReader>& remote() const { return remote_; }

 private:
  FeatureFlagsManager(std::shared_ptr<FeatureFlagsStore> local,
                      std::shared_ptr<FeatureFlagsReader> remote,
                      std::chrono::steady_clock::duration syncWait);

  // getAllFlags; onAskingRemote, when given, runs just before the remote is
  // asked.
  void loadFlags(std::function<void(const std::optional<FeatureFlags>&)> completion,
                 std::function<void()> onAskingRemote);

  const std::shared_ptr<FeatureFlagsStore> local_;
  const std::shared_ptr<FeatureFlagsReader> remote_;
  const std::chrono::steady_clock::duration syncWait_;
};

}  // namespace OrvantaFeatureFlag
