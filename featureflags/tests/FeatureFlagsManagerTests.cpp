/*
 * Pins how the manager chooses between its local store and its remote, what it keeps, and when its
 * synchronous getter may wait. The fake local store answers on the caller's thread, while the fake
 * remote answers on its own serial queue. Tests can therefore call the getter from the very queue
 * an answer needs, where waiting would block that answer. Remote answers can also be held back and
 * released, which puts an answer after a time-out without relying on sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "orvanta/featureflags/FeatureFlagsInMemoryCache.h"
#include "orvanta/featureflags/FeatureFlagsManager.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/testing/TestSupport.h"

using namespace OrvantaFeatureFlag;
using namespace std::chrono_literals;
using OrvantaPlatform::Date;
using OrvantaPlatform::DispatchQueue;
using OrvantaTesting::Collector;

namespace {

// A manager asks its remote only while it is held in a shared_ptr.
static_assert(!std::is_constructible_v<FeatureFlagsManager, std::shared_ptr<FeatureFlagsStore>,
                                       std::shared_ptr<FeatureFlagsReader>>);

// The marker is stored under testInt and shows which set an answer came from. The string flag
// gives the type tests a payload of another kind. Ages of 4000 and 5000 seconds are past the
// 3600-second shelf life, and the small ages used here are fresh.
FeatureFlags flagsAged(double seconds, std::int64_t marker) {
  return FeatureFlags(
      makeFeatureFlagDictionary({{FeatureFlagKey::testInt, FeatureFlagValue::int_(marker)},
                                 {FeatureFlagKey::testString, FeatureFlagValue::string("s")}}),
      Date{Date::now().secondsSince1970 - seconds});
}

// A local store with the user-defaults store's rules: it answers at once,
// reports a stale entry with its set and refuses to keep a stale one.
class FakeLocal final : public FeatureFlagsStore {
 public:
  using FeatureFlagsStore::save;

  explicit FakeLocal(std::optional<FeatureFlags> flags) : flags_(std::move(flags)) {}

  // Works on a copy from held(), so the lock is free when the completion runs and the completion
  // may call back into this store.
  void loadFeatureFlags(LoadCompletion completion) override {
    auto now = held();
    FeatureFlagsFetchResult r = FeatureFlagFetchError::userDefaults("missing");
    if (now)
      r = now->isFresh() ? FeatureFlagsFetchResult(*now)
                         : FeatureFlagsFetchResult(FeatureFlagFetchError::stale("stale", *now));
    if (completion) completion(r);
  }
  void save(const FeatureFlags& flags, SaveCompletion completion) override {
    // A stale set is refused before anything is touched, so the set held until now stays.
    if (!flags.isFresh()) {
      if (completion) completion(FeatureFlagSaveError::stale("stale", flags));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      flags_ = flags;
    }
    if (completion) completion(flags);
  }
  // Returns a copy made under the lock, because a test may look while the remote's queue is
  // saving.
  std::optional<FeatureFlags> held() const {
    std::lock_guard lock(mutex_);
    return flags_;
  }

 private:
  // Mutable so that held(), which is const, can lock it.
  mutable std::mutex mutex_;
  std::optional<FeatureFlags> flags_;
};

// A remote that answers with a set or fails, on its own serial queue, after
// an optional pause, or only once released while it is held.
class FakeRemote final : public FeatureFlagsReader {
 public:
  explicit FakeRemote(std::optional<FeatureFlags> flags, std::chrono::milliseconds delay = 0ms)
      : flags_(std::move(flags)), delay_(delay) {}

  // Counts the request when it is made, even if its answer is held. The result is fixed at that
  // point too, and the task owns copies of all it needs.
  void loadFeatureFlags(LoadCompletion completion) override {
    ++loads;
    FeatureFlagsFetchResult r = flags_
                                    ? FeatureFlagsFetchResult(*flags_)
                                    : FeatureFlagsFetchResult(FeatureFlagFetchError::api("down"));
    std::function<void()> deliver = [completion, r] {
      if (completion) completion(r);
    };
    {
      // The check and the queueing share one lock, so release() cannot come between them and leave
      // an answer waiting for good.
      std::lock_guard lock(mutex_);
      if (held_) {
        pending_.push_back(std::move(deliver));
        return;
      }
    }
    if (delay_ > 0ms)
      queue_->asyncAfter(delay_, deliver);
    else
      queue_->async(deliver);
  }
  // True just for code running on the queue that delivers the answers. The manager can tell from
  // this that waiting would keep the answer from coming.
  bool answersNeedCurrentThread() const override { return queue_->isCurrent(); }

  // Answers wait until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::vector<std::function<void()>> answers;
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      // Takes the waiting answers out under the lock and posts them after it is released.
      answers.swap(pending_);
    }
    for (auto& answer : answers) queue_->async(std::move(answer));
  }
  // Returns once every answer given so far has run.
  void drain() {
    // The queue is serial, so this marker runs after the answers queued before it. Answers that
    // are still held are not in the queue and are not waited for, so release() has to come first.
    auto done = std::make_shared<Collector<int>>();
    queue_->async([done] { done->add(1); });
    EXPECT_TRUE(done->waitFor(1));
  }

  // Open to the tests, which post their own blocks to it in order to run on the remote's answer
  // queue.
  const OrvantaPlatform::DispatchQueuePtr queue_ = DispatchQueue::makeSerial("fake remote");
  std::atomic<int> loads{0};

 private:
  std::optional<FeatureFlags> flags_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  bool held_ = false;
  std::vector<std::function<void()>> pending_;
};

// Waits for the answer and returns it. A time-out also gives nothing, but the expectation reports
// it, so the two cases can be told apart.
std::optional<FeatureFlags> allFlags(FeatureFlagsManager& manager) {
  auto got = std::make_shared<Collector<std::optional<FeatureFlags>>>();
  manager.getAllFlags([got](const std::optional<FeatureFlags>& f) { got->add(f); });
  EXPECT_TRUE(got->waitFor(1));
  auto values = got->values();
  return values.empty() ? std::nullopt : values[0];
}

// getValueSync's answer for testInt (default -1) and how long it took.
struct Timed {
  std::int64_t value;
  std::chrono::nanoseconds took;
};
// Uses the steady clock, so a change of the system time cannot distort the duration. The default
// of -1 is none of the markers in use, so it means that no set was delivered.
Timed timedValueSync(FeatureFlagsManager& manager) {
  const auto start = std::chrono::steady_clock::now();
  auto value = manager.getValueSync<std::int64_t>(FeatureFlagKey::testInt, -1);
  return {value, std::chrono::steady_clock::now() - start};
}

// Runs all nine pairs of local and remote state through getAllFlags.
TEST(FeatureFlagsManager, PrefersFreshLocalThenFreshRemoteThenStaleLocal) {
  const auto localFresh = flagsAged(10, 1);
  const auto localStale = flagsAged(4000, 2);
  const auto remoteFresh = flagsAged(5, 3);
  const auto remoteStale = flagsAged(5000, 4);
  enum class Local { fresh, stale, missing };
  enum class Remote { fresh, stale, failing };
  // What is delivered and what is held afterwards are separate columns, because a stale remote set
  // is handed to the caller but not kept.
  struct Row {
    Local local;
    Remote remote;
    std::optional<FeatureFlags> delivered;
    std::optional<FeatureFlags> heldAfter;
    bool remoteAsked;
  };
  const std::vector<Row> rows = {
      {Local::fresh, Remote::fresh, localFresh, localFresh, false},
      {Local::fresh, Remote::stale, localFresh, localFresh, false},
      {Local::fresh, Remote::failing, localFresh, localFresh, false},
      {Local::stale, Remote::fresh, remoteFresh, remoteFresh, true},
      // The remote's set is delivered as it is; the local store refuses to keep it.
      {Local::stale, Remote::stale, remoteStale, localStale, true},
      {Local::stale, Remote::failing, localStale, localStale, true},
      {Local::missing, Remote::fresh, remoteFresh, remoteFresh, true},
      {Local::missing, Remote::stale, remoteStale, std::nullopt, true},
      {Local::missing, Remote::failing, std::nullopt, std::nullopt, true},
  };
  for (const auto& row : rows) {
    // Names the row by two digits: a stale local store, 1, with a failing remote, 2, is traced as
    // 12.
    SCOPED_TRACE(static_cast<int>(row.local) * 10 + static_cast<int>(row.remote));
    auto local = std::make_shared<FakeLocal>(row.local == Local::fresh   ? std::optional(localFresh)
                                             : row.local == Local::stale ? std::optional(localStale)
                                                                         : std::nullopt);
    auto remote =
        std::make_shared<FakeRemote>(row.remote == Remote::fresh   ? std::optional(remoteFresh)
                                     : row.remote == Remote::stale ? std::optional(remoteStale)
                                                                   : std::nullopt);
    auto manager = FeatureFlagsManager::make(local, remote);
    EXPECT_EQ(allFlags(*manager), row.delivered);
    // Read right after the answer without polling, so the manager has to save a remote set before
    // it delivers it.
    EXPECT_EQ(local->held(), row.heldAfter);
    EXPECT_EQ(remote->loads > 0, row.remoteAsked);
  }
}

TEST(FeatureFlagsManager, GetValueLooksTheKeyUp) {
  // The local set is fresh, so the remote, which would fail, is not needed.
  auto manager = FeatureFlagsManager::make(std::make_shared<FakeLocal>(flagsAged(1, 7)),
                                           std::make_shared<FakeRemote>(std::nullopt));
  auto got = std::make_shared<Collector<std::optional<FeatureFlag>>>();
  manager->getValue(FeatureFlagKey::testInt,
                    [got](const std::optional<FeatureFlag>& f) { got->add(f); });
  // The set exists but has no such key. The callback must still run, with nothing in it.
  manager->getValue(FeatureFlagKey::testBoolean,
                    [got](const std::optional<FeatureFlag>& f) { got->add(f); });
  ASSERT_TRUE(got->waitFor(2));
  EXPECT_EQ(got->values()[0], (FeatureFlag{FeatureFlagKey::testInt, FeatureFlagValue::int_(7)}));
  EXPECT_EQ(got->values()[1], std::nullopt);
}

TEST(FeatureFlagsManager, GetValueSyncGivesOnlyAPayloadOfTheAskedType) {
  auto manager = FeatureFlagsManager::make(std::make_shared<FakeLocal>(flagsAged(1, 7)),
                                           std::make_shared<FakeRemote>(std::nullopt));
  EXPECT_EQ(manager->getValueSync<std::int64_t>(FeatureFlagKey::testInt, 0), 7);
  // The flag holds the integer 7. It is not converted to a Double, so the caller gets the default.
  EXPECT_EQ(manager->getValueSync<double>(FeatureFlagKey::testInt, -1.0), -1.0);
  EXPECT_EQ(manager->getValueSync<bool>(FeatureFlagKey::testString, true), true);
  EXPECT_EQ(manager->getValueSync<std::string>(FeatureFlagKey::testString, "d"), "s");
  // This key is not in the set at all, which gives the default just as a payload of the wrong type
  // does.
  EXPECT_EQ(manager->getValueSync<std::string>(FeatureFlagKey::testBoolean, "d"), "d");
}

TEST(FeatureFlagsManager, GetValueSyncWaitsForARemoteAndDropsALateAnswer) {
  auto fresh = flagsAged(1, 5);
  {
    // In time: the remote's answer is used.
    auto manager = FeatureFlagsManager::make(std::make_shared<FakeLocal>(std::nullopt),
                                             std::make_shared<FakeRemote>(fresh, 20ms), 5s);
    // The remote pauses for 20ms, well within the 5 seconds allowed, so the call has to wait and
    // return the marker.
    EXPECT_EQ(manager->getValueSync<std::int64_t>(FeatureFlagKey::testInt, 0), 5);
  }
  // Too late: the default, and the answer that comes afterwards lands in the
  // shared box, not in the finished call's frame.
  auto local = std::make_shared<FakeLocal>(std::nullopt);
  auto remote = std::make_shared<FakeRemote>(fresh);
  // Held before the manager can ask, so the answer cannot arrive within the 30ms wait.
  remote->hold();
  auto manager = FeatureFlagsManager::make(local, remote, 30ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager->getValueSync<std::int64_t>(FeatureFlagKey::testInt, -1), -1);
  // Four seconds lies below the default wait of 5 and far above 30ms, so a slow machine still
  // passes while an ignored setting does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the wait is the manager's, not 5 s";
  remote->release();
  // Once this returns the late answer has run, so the local store can be checked without polling.
  remote->drain();
  EXPECT_EQ(local->held(), fresh);
}

TEST(FeatureFlagsManager, GetValueSyncOnTheRemotesAnswerQueueDoesNotWaitInVain) {
  auto local = std::make_shared<FakeLocal>(std::nullopt);
  auto remote = std::make_shared<FakeRemote>(flagsAged(1, 5));
  auto manager = FeatureFlagsManager::make(local, remote);  // the full 5 s
  auto result = std::make_shared<Collector<Timed>>();
  // While this block runs, the remote's answer can only queue up behind it. A getter that waited
  // here would use up its full 5 seconds and still have no value.
  remote->queue_->async([manager, result] { result->add(timedValueSync(*manager)); });
  ASSERT_TRUE(result->waitFor(1));
  EXPECT_EQ(result->values()[0].value, -1);
  // Far below the full wait, so this fails if the getter blocked and then fell back to the
  // default.
  EXPECT_LT(result->values()[0].took, 1s);
  // The answer still comes once the queue is free, and is kept.
  ASSERT_TRUE(OrvantaTesting::eventually([&] { return local->held().has_value(); }));

  // With a fresh local set the answer is there at once, on the same queue.
  auto warm = FeatureFlagsManager::make(std::make_shared<FakeLocal>(flagsAged(1, 8)), remote);
  auto quick = std::make_shared<Collector<std::int64_t>>();
  // Being on the answer queue is no reason to give up by itself: the remote is not needed when the
  // local set is fresh.
  remote->queue_->async(
      [warm, quick] { quick->add(warm->getValueSync<std::int64_t>(FeatureFlagKey::testInt, -1)); });
  ASSERT_TRUE(quick->waitFor(1));
  EXPECT_EQ(quick->values()[0], 8);
}

TEST(FeatureFlagsManager, GetValueSyncOnTheRemotesAnswerQueueWaitsForACacheThatCanAnswer) {
  // A cold cache answers on its own queue: from the remote's answer queue the
  // call waits for it, and gives up at once only when the remote must be asked.
  struct Row {
    const char* name;
    std::optional<FeatureFlags> stored;
    std::optional<FeatureFlags> remoteSet;
    std::int64_t expected;
  };
  // The last row gives the default although a stale set is stored. That set counts only after the
  // remote has failed, and the remote's answer cannot come while its queue is occupied.
  const std::vector<Row> rows = {
      {"fresh store", flagsAged(1, 8), std::nullopt, 8},
      {"empty store, working remote", std::nullopt, flagsAged(1, 5), -1},
      {"stale store, failing remote", flagsAged(4000, 2), std::nullopt, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Made cold, so the first load has to go through the cache's own queue instead of being
    // answered from memory.
    auto cache = FeatureFlagsInMemoryCache::make(std::make_shared<FakeLocal>(row.stored), false);
    auto remote = std::make_shared<FakeRemote>(row.remoteSet);
    // A wait long enough to tell a wait in vain from a prompt answer.
    auto manager = FeatureFlagsManager::make(cache, remote, 30s);
    auto result = std::make_shared<Collector<Timed>>();
    remote->queue_->async([manager, result] { result->add(timedValueSync(*manager)); });
    // Allows 60 seconds, more than the manager's 30, so a getter that waits in vain is still
    // measured and fails the 15-second bound below.
    ASSERT_TRUE(result->waitFor(1, 60s));
    EXPECT_EQ(result->values()[0].value, row.expected);
    EXPECT_LT(result->values()[0].took, 15s);
    // The remote is asked after the call has given up.
    if (row.stored && row.stored->isFresh())
      EXPECT_EQ(remote->loads, 0);
    else
      EXPECT_TRUE(OrvantaTesting::eventually([&] { return remote->loads == 1; }));
    // Lets an outstanding answer finish before the next row starts with new objects.
    remote->drain();
  }
}

TEST(FeatureFlagsManager, GetValueSyncOnTheCachesQueueDoesNotWaitInVain) {
  // The cache's reloads run on its queue and its store answers there, so a
  // completion of a reload is on that queue.
  auto store = std::make_shared<FakeLocal>(std::nullopt);
  auto cache = FeatureFlagsInMemoryCache::make(store, false);
  auto manager = FeatureFlagsManager::make(cache, std::make_shared<FakeRemote>(std::nullopt));
  auto result = std::make_shared<Collector<Timed>>();
  // The getter called in this completion needs another reload on the queue that the completion is
  // occupying. Waiting for it would block that reload, so the default must come back at once.
  cache->loadFeatureFlags(
      [manager, result](const FeatureFlagsFetchResult&) { result->add(timedValueSync(*manager)); });
  ASSERT_TRUE(result->waitFor(1));
  EXPECT_EQ(result->values()[0].value, -1);
  EXPECT_LT(result->values()[0].took, 1s);

  // A fresh cached set answers on the caller's thread, on the queue as well.
  auto fresh = flagsAged(1, 4);
  auto saved = std::make_shared<Collector<int>>();
  // Puts the set into the cache and waits, so that it is in memory before the next step.
  cache->save(fresh, [saved](const FeatureFlagsSaveResult&) { saved->add(1); });
  ASSERT_TRUE(saved->waitFor(1));
  auto again = std::make_shared<Collector<std::int64_t>>();
  // Saves the same set again just to get a completion on the cache's queue. This time the getter
  // finds the set in memory and needs no reload.
  cache->save(fresh, [manager, again](const FeatureFlagsSaveResult&) {
    again->add(manager->getValueSync<std::int64_t>(FeatureFlagKey::testInt, -1));
  });
  ASSERT_TRUE(again->waitFor(1));
  EXPECT_EQ(again->values()[0], 4);
}

TEST(FeatureFlagsManager, RefreshKeepsARemoteSetOnlyWhileTheManagerLives) {
  auto local = std::make_shared<FakeLocal>(std::nullopt);
  auto fresh = flagsAged(1, 6);
  auto manager = FeatureFlagsManager::make(local, std::make_shared<FakeRemote>(fresh));
  // Has no completion to wait on, so the effect is watched in the local store.
  manager->refreshFeatureFlags();
  ASSERT_TRUE(OrvantaTesting::eventually([&] { return local->held() == fresh; }));

  auto untouched = std::make_shared<FakeLocal>(std::nullopt);
  auto slow = std::make_shared<FakeRemote>(fresh);
  // Holding the answer makes sure that the manager is gone before the answer is delivered.
  slow->hold();
  auto gone = FeatureFlagsManager::make(untouched, slow);
  gone->refreshFeatureFlags();
  // Drops the test's only reference while the request is outstanding. The pending answer must not
  // keep the manager alive or save through it.
  gone.reset();
  // Checked without polling: the remote was asked before refreshFeatureFlags returned.
  EXPECT_EQ(slow->loads, 1);
  slow->release();
  slow->drain();
  // The answer has run by now, so an empty store means that it was discarded and not that it is
  // still to come.
  EXPECT_EQ(untouched->held(), std::nullopt);

  // A failing remote changes nothing.
  auto down = std::make_shared<FakeRemote>(std::nullopt);
  // Uses the same store, which is still empty, so anything written by a failed refresh would show.
  auto failing = FeatureFlagsManager::make(untouched, down);
  failing->refreshFeatureFlags();
  // The request was made inside the call above, so its answer is already queued ahead of the
  // marker that drain() posts.
  down->drain();
  EXPECT_EQ(down->loads, 1);
  EXPECT_EQ(untouched->held(), std::nullopt);
}

}  // namespace
