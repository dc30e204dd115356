/*
 * Checks the user-defaults store alone, then the in-memory cache in front of a store. The
 * user-defaults fixture turns callbacks into return values, which works because that store answers
 * before the call returns. The cache can answer from another thread, so its tests mostly collect
 * answers in shared boxes and wait for them. A counting store behind the cache shows by its load
 * count whether memory or the store gave an answer. The last test puts the cache over the real
 * user-defaults store and checks that saves reach it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/featureflags/FeatureFlagsCoding.h"
#include "orvanta/featureflags/FeatureFlagsInMemoryCache.h"
#include "orvanta/featureflags/UserDefaultsFeatureFlagsStore.h"
#include "orvanta/foundation/core/tests/CoreTestSupport.h"
#include "orvanta/platform/data/PropertyList.h"
#include "orvanta/platform/storage/UserDefaults.h"
#include "orvanta/testing/TestSupport.h"

using namespace OrvantaFeatureFlag;
using namespace std::chrono_literals;
using OrvantaPlatform::Date;
using OrvantaPlatform::UserDefaults;
using OrvantaPlatform::Value;
using OrvantaTesting::Collector;

namespace {

// Gives no creation date, so the set takes the constructor's own date and counts as fresh. The
// number n is a marker by which tests tell one set from another.
FeatureFlags freshFlags(std::int64_t n = 1) {
  return FeatureFlags(
      makeFeatureFlagDictionary({{FeatureFlagKey::testInt, FeatureFlagValue::int_(n)}}));
}

// 3601 seconds is one more than the 3600-second shelf life, so the set is stale from the moment it
// is made, however fast the test runs.
FeatureFlags staleFlags() {
  return FeatureFlags(
      makeFeatureFlagDictionary({{FeatureFlagKey::testString, FeatureFlagValue::string("old")}}),
      Date{Date::now().secondsSince1970 - 3601});
}

// What a load or a save reported, captured on whatever thread it ran.
template <class Result>
std::function<void(const Result&)> into(std::shared_ptr<Collector<Result>> box) {
  // The callback shares ownership of the box, so an answer that comes after the test's frame is
  // gone still has somewhere to land.
  return [box](const Result& r) { box->add(r); };
}

class UserDefaultsStoreTest : public ::testing::Test {
 protected:
  // Capturing the local by reference relies on the store answering before loadFeatureFlags
  // returns. If it did not, the expectation would fail and a placeholder error would be returned,
  // so that an empty optional is not dereferenced.
  FeatureFlagsFetchResult load() {
    std::optional<FeatureFlagsFetchResult> out;
    store_.loadFeatureFlags([&](const FeatureFlagsFetchResult& r) { out.emplace(r); });
    EXPECT_TRUE(out) << "the store answers on the caller's thread";
    return out ? *out : FeatureFlagsFetchResult(FeatureFlagFetchError::api("no answer"));
  }
  // Works as load() does and rests on the same rule: the completion has run by the time save
  // returns.
  FeatureFlagsSaveResult save(const FeatureFlags& flags) {
    std::optional<FeatureFlagsSaveResult> out;
    store_.save(flags, [&](const FeatureFlagsSaveResult& r) { out.emplace(r); });
    EXPECT_TRUE(out) << "the store answers on the caller's thread";
    return out ? *out : FeatureFlagsSaveResult(FeatureFlagSaveError::encode("no answer"));
  }

  // Declared first, so it is set up before the suite below is opened and torn down after the store
  // and the suite are gone.
  OrvantaCore::testing::IsolatedEnvironment env_;
  std::shared_ptr<UserDefaults> defaults_ = UserDefaults::suite("featureflags.tests");
  // Built from defaults_, so it has to stay below it in the class.
  UserDefaultsFeatureFlagsStore store_{defaults_};
};

TEST_F(UserDefaultsStoreTest, KeepsAFreshSetAndGivesItBack) {
  // Nothing has been saved yet, so this is the answer for a missing entry.
  EXPECT_EQ(load(), FeatureFlagsFetchResult(FeatureFlagFetchError::userDefaults(
                        "Failed to find FeatureFlags in UserDefaults.")));
  auto flags = freshFlags(42);
  EXPECT_EQ(save(flags), FeatureFlagsSaveResult(flags));
  // Looks at the key directly, so the check that something was written does not rest on the
  // store's own load.
  EXPECT_TRUE(defaults_->data(featureFlagsDefaultsKey));
  EXPECT_EQ(load(), FeatureFlagsFetchResult(flags));
  // Another object over the same file reads it too.
  UserDefaultsFeatureFlagsStore other(UserDefaults::suite("featureflags.tests"));
  std::optional<FeatureFlagsFetchResult> seen;
  other.loadFeatureFlags([&](const FeatureFlagsFetchResult& r) { seen.emplace(r); });
  EXPECT_EQ(seen, FeatureFlagsFetchResult(flags));
}

TEST_F(UserDefaultsStoreTest, RefusesAStaleSetAndReportsAStaleEntryWithIt) {
  auto old = staleFlags();
  EXPECT_EQ(save(old),
            FeatureFlagsSaveResult(FeatureFlagSaveError::stale(
                "Attempt to save stale feature flags [" + old.description() + "] ignored.", old)));
  // Asks for an object of any kind, not just data, so a refused save that left anything behind
  // would show.
  EXPECT_FALSE(defaults_->object(featureFlagsDefaultsKey));

  // An entry that went stale while stored.
  auto data = encodeFeatureFlags(old, OrvantaPlatform::PropertyListCoder());
  ASSERT_TRUE(data.ok());
  // Written past the store, because its own save would refuse this set. The load then has to
  // return the stale set inside the error.
  defaults_->set(featureFlagsDefaultsKey, Value(*data));
  EXPECT_EQ(load(), FeatureFlagsFetchResult(FeatureFlagFetchError::stale(
                        "FeatureFlags in UserDefaults is stale.", old)));
}

TEST_F(UserDefaultsStoreTest, AnUnreadableEntryIsADecodeFailure) {
  // The first entry is data that is no property list at all. The second is a well-formed property
  // list, but its map has no Flags, so it fails only when the set is read out of it. Both must
  // give the same decode error.
  for (const Value& entry :
       {Value(OrvantaPlatform::Data{1, 2, 3}), Value(*OrvantaPlatform::PropertyList::serialize(
                                                   Value(OrvantaPlatform::Map{{"Date", 1}}),
                                                   OrvantaPlatform::PropertyListFormat::Binary))}) {
    defaults_->set(featureFlagsDefaultsKey, entry);
    EXPECT_EQ(load(), FeatureFlagsFetchResult(FeatureFlagFetchError::decode(
                          "Failed to decode FeatureFlags from UserDefaults.")));
  }
  // Not data at all: there is no entry to read.
  defaults_->set(featureFlagsDefaultsKey, Value("text"));
  EXPECT_EQ(load().error().kind, FeatureFlagFetchError::Case::userDefaults);
}

// Saves a set through the store and lets Python's plistlib read the file, so the stored form is
// checked by a reader that shares no code with the encoder.
TEST_F(UserDefaultsStoreTest, StoredBytesOpenInAnotherPropertyListReader) {
  if (!OrvantaTesting::havePythonPlistlib())
    GTEST_SKIP() << "python3 with plistlib is not installed";
  const double now = Date::now().secondsSince1970;
  // Built from a whole second and a fixed fraction, so the script can rebuild it exactly from an
  // integer argument. With now at 1700000000.9 the date is 1699999990.654321 and the argument is
  // 1699999990. About ten seconds of age keeps the set fresh enough to be saved.
  const double when = std::floor(now) - 10 + 0.654321;
  FeatureFlags flags(makeFeatureFlagDictionary({
                         {FeatureFlagKey::testBoolean, FeatureFlagValue::boolean(true)},
                         {FeatureFlagKey::testDouble, FeatureFlagValue::double_(1.0)},
                         {FeatureFlagKey::testInt, FeatureFlagValue::int_(-5)},
                         {FeatureFlagKey::testString, FeatureFlagValue::string("x")},
                     }),
                     Date{when});
  ASSERT_TRUE(save(flags).ok());

  auto script = env_.root() / "read.py";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before Python opens it. The script loads twice because the defaults entry is itself the bytes
  // of a binary property list. It checks types as well as values, since in Python 1, 1.0 and True
  // compare equal.
  std::ofstream(script) << R"(import datetime, plistlib, sys
defaults = plistlib.load(open(sys.argv[1], "rb"))
raw = defaults["FeatureFlags"]
assert isinstance(raw, bytes) and raw.startswith(b"bplist00"), raw[:8]
flags = plistlib.loads(raw)
assert sorted(flags.keys()) == ["Date", "Flags"], flags.keys()
date = flags["Date"].replace(tzinfo=datetime.timezone.utc)
want = datetime.datetime.fromtimestamp(int(sys.argv[2]), datetime.timezone.utc) + datetime.timedelta(microseconds=654321)
assert date == want, (date, want)
f = flags["Flags"]
assert f["apps.ios.test-boolean"] is True
assert type(f["apps.ios.test-double"]) is float and f["apps.ios.test-double"] == 1.0
assert type(f["apps.ios.test-int"]) is int and f["apps.ios.test-int"] == -5
assert f["apps.ios.test-string"] == "x"
assert len(f) == 4
)";
  std::string cmd = "python3 " + script.string() + " " + defaults_->filePath().string() + " " +
                    std::to_string(static_cast<long long>(std::floor(now) - 10));
  // A failed assert ends Python with a non-zero status, which is how a mismatch reaches this test.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// A store that counts its calls, keeps what it is given as the user-defaults
// store does, and answers on its own thread after a pause when asked to.
class CountingStore final : public FeatureFlagsStore {
 public:
  using FeatureFlagsStore::save;

  // Copies the set under the lock and answers after releasing it, so a completion may call back
  // into the store. The result is settled before any pause, so a set saved during the pause does
  // not change this answer.
  void loadFeatureFlags(LoadCompletion completion) override {
    ++loads;
    std::optional<FeatureFlags> now;
    {
      std::lock_guard lock(mutex_);
      now = flags_;
    }
    FeatureFlagsFetchResult r =
        now ? FeatureFlagsFetchResult(*now)
            : FeatureFlagsFetchResult(FeatureFlagFetchError::userDefaults("none"));
    // Replaces the success made above: a stale set is reported as an error that still carries the
    // set.
    if (now && !now->isFresh()) r = FeatureFlagFetchError::stale("stale", *now);
    answer([completion, r] {
      if (completion) completion(r);
    });
  }
  void save(const FeatureFlags& flags, SaveCompletion completion) override {
    ++saves;
    if (!flags.isFresh()) {
      answer([completion, flags] {
        if (completion) completion(FeatureFlagSaveError::stale("stale", flags));
      });
      return;
    }
    // The set is kept when the answer runs, not when save is called, so with a delay a load made
    // in between still sees the old set. The task uses this object, which must therefore outlive
    // the pause.
    answer([this, completion, flags] {
      {
        std::lock_guard lock(mutex_);
        flags_ = flags;
      }
      if (completion) completion(flags);
    });
  }

  // Sets the content without counting a save or checking freshness, which lets a test plant a
  // stale set that save would refuse.
  void put(std::optional<FeatureFlags> flags) {
    std::lock_guard lock(mutex_);
    flags_ = std::move(flags);
  }

  std::atomic<int> loads{0};
  std::atomic<int> saves{0};
  // Read without the lock, so it has to be set before the store is handed to a cache.
  std::chrono::milliseconds delay{0};

 private:
  // With no delay the task runs on the caller's thread before this returns. Callers must not hold
  // mutex_, because the task from save takes it.
  void answer(std::function<void()> fn) {
    if (delay == 0ms) return fn();
    std::thread([fn = std::move(fn), d = delay] {
      std::this_thread::sleep_for(d);
      fn();
    }).detach();
  }

  std::mutex mutex_;
  std::optional<FeatureFlags> flags_;
};

TEST(FeatureFlagsInMemoryCache, AWarmCacheAnswersFromMemoryOnTheCallersThread) {
  auto store = std::make_shared<CountingStore>();
  auto flags = freshFlags(3);
  store->put(flags);
  auto cache = FeatureFlagsInMemoryCache::make(store, true);
  // The count shows only that the warm-up has asked the store, not that the cache has kept the
  // answer, which is why a second wait follows.
  ASSERT_TRUE(OrvantaTesting::eventually([&] { return store->loads == 1; }));

  // Once the warm-up has kept the set, loads no longer reach the store.
  ASSERT_TRUE(OrvantaTesting::eventually([&] {
    std::optional<FeatureFlagsFetchResult> inline_;
    cache->loadFeatureFlags([&](const FeatureFlagsFetchResult& r) { inline_.emplace(r); });
    return inline_ == FeatureFlagsFetchResult(flags);
  }));
  // Loads without a completion are accepted, and since the set is in memory the store's count
  // stays at one.
  for (int i = 0; i < 5; ++i) cache->loadFeatureFlags(nullptr);
  EXPECT_EQ(store->loads, 1);
}

// Waits for each answer before changing the store or loading again, so each answer belongs to a
// known store content.
TEST(FeatureFlagsInMemoryCache, AColdCacheReloadsFromItsStoreAndKeepsOnlySuccesses) {
  auto store = std::make_shared<CountingStore>();
  auto cache = FeatureFlagsInMemoryCache::make(store, false);
  EXPECT_EQ(store->loads, 0);

  auto answers = std::make_shared<Collector<FeatureFlagsFetchResult>>();
  cache->loadFeatureFlags(into(answers));
  ASSERT_TRUE(answers->waitFor(1));
  EXPECT_EQ(answers->values()[0].error().kind, FeatureFlagFetchError::Case::userDefaults);

  auto old = staleFlags();
  store->put(old);
  cache->loadFeatureFlags(into(answers));
  ASSERT_TRUE(answers->waitFor(2));
  EXPECT_EQ(answers->values()[1],
            FeatureFlagsFetchResult(FeatureFlagFetchError::stale("stale", old)));
  // Repeats the load with the same stale set in the store. Had the cache kept the second answer,
  // the store would have been asked twice, not three times.
  cache->loadFeatureFlags(into(answers));
  ASSERT_TRUE(answers->waitFor(3));
  EXPECT_EQ(store->loads, 3) << "a stale answer is not kept";
}

TEST(FeatureFlagsInMemoryCache, SavesWaitForTheStoreAndAStaleSaveChangesNothing) {
  // At 0ms the store answers inside the call, at 100ms from another thread. The cache has to keep
  // its order in both cases.
  for (auto delay : {0ms, 100ms}) {
    SCOPED_TRACE(delay.count());
    auto store = std::make_shared<CountingStore>();
    store->delay = delay;
    auto cache = FeatureFlagsInMemoryCache::make(store, false);
    auto first = freshFlags(1);
    auto saved = std::make_shared<Collector<FeatureFlagsSaveResult>>();
    cache->save(first, into(saved));
    auto old = staleFlags();
    cache->save(old, into(saved));
    // Queued behind both saves: the first save's set is kept by then.
    auto loaded = std::make_shared<Collector<FeatureFlagsFetchResult>>();
    cache->loadFeatureFlags(into(loaded));
    ASSERT_TRUE(saved->waitFor(2));
    ASSERT_TRUE(loaded->waitFor(1));
    // The answers must come in the order of the calls. The stale save is refused and leaves the
    // first set in place.
    EXPECT_EQ(saved->values(), (std::vector<FeatureFlagsSaveResult>{
                                   first, FeatureFlagSaveError::stale("stale", old)}));
    EXPECT_EQ(loaded->values()[0], FeatureFlagsFetchResult(first));
    EXPECT_EQ(store->loads, 0) << "the reload finds the saved set in memory";
  }
}

TEST(FeatureFlagsInMemoryCache, OverTheUserDefaultsStore) {
  OrvantaCore::testing::IsolatedEnvironment env;
  auto store = std::make_shared<UserDefaultsFeatureFlagsStore>(UserDefaults::suite("cache.tests"));
  auto flags = freshFlags(9);
  // The user-defaults store answers on the caller's thread, so the entry is written before the
  // cache is made and its warm-up can find it.
  store->save(flags);
  auto cache = FeatureFlagsInMemoryCache::make(store, true);
  auto loaded = std::make_shared<Collector<FeatureFlagsFetchResult>>();
  // Does not wait for the warm-up: the answer is the same whether it comes from memory or from the
  // store.
  cache->loadFeatureFlags(into(loaded));
  ASSERT_TRUE(loaded->waitFor(1));
  EXPECT_EQ(loaded->values()[0], FeatureFlagsFetchResult(flags));

  auto next = freshFlags(10);
  auto saved = std::make_shared<Collector<FeatureFlagsSaveResult>>();
  cache->save(next, into(saved));
  ASSERT_TRUE(saved->waitFor(1));
  EXPECT_EQ(saved->values()[0], FeatureFlagsSaveResult(next));
  std::optional<FeatureFlagsFetchResult> stored;
  // Asks the store itself, going round the cache, to show that the cache's save was passed on.
  store->loadFeatureFlags([&](const FeatureFlagsFetchResult& r) { stored.emplace(r); });
  EXPECT_EQ(stored, FeatureFlagsFetchResult(next));
}

}  // namespace
