/*
 * Exercises the two caching providers, one for upload limits and one for carts, against scripted
 * sources that hand out prepared answers and count or record what they are asked. Each test drives
 * the cache, then looks at both the delivered pointer and the number of calls that reached the
 * source, which tells a hit from a miss. The limits cache ages by a clock moved by hand, so no
 * test sleeps; the cart cache takes no clock. Sources can hold back asynchronous answers until the
 * test releases them, which makes the moment of delivery observable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "orvanta/model/BaseUploadLimits.h"
#include "orvanta/model/Cart.h"
#include "orvanta/model/InMemoryCartProvider.h"
#include "orvanta/model/InMemoryUploadLimitsProvider.h"

using namespace OrvantaModel;
using OrvantaPlatform::Date;

namespace {

// Both ask their source holding themselves, so only make() builds them.
static_assert(!std::is_constructible_v<InMemoryCartProvider, std::shared_ptr<CartProvider>>);
static_assert(!std::is_constructible_v<InMemoryUploadLimitsProvider,
                                       std::shared_ptr<UploadLimitsProvider>, double>);

// A clock the test moves by hand.
struct ManualClock {
  // Shared, because clock() hands out functions that keep their own reference to the counter.
  // Moving the time here is therefore seen by a provider built earlier, and such a function does
  // not depend on this struct staying alive.
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);
  InMemoryUploadLimitsProvider::Clock clock() const {
    return [now = now] { return Date{now->load()}; };
  }
  // A read followed by a separate write, not one atomic step, so a single thread at a time may
  // advance the clock. The threaded test leaves this to t == 1.
  void advance(double seconds) { *now = *now + seconds; }
};

// The URI is a label for telling answers apart; every other part of the limits is empty or null.
UploadLimitsPtr limitsNamed(const std::string& uri) {
  return std::make_shared<const BaseUploadLimits>(std::vector<UploadLimitPtr>{},
                                                  std::set<std::string>{}, nullptr, nullptr,
                                                  nullptr, nullptr, uri);
}

// Answers with the next of its answers (the last one again when they run
// out); the asynchronous form answers later, when the test says so.
class ScriptedLimitsSource final : public UploadLimitsProvider {
 public:
  // Needs at least one answer, since the last one is repeated once the list runs out.
  explicit ScriptedLimitsSource(std::vector<UploadLimitsPtr> answers)
      : answers_(std::move(answers)) {}

  // Queues the handler and returns without choosing an answer; answerPending() picks it at the
  // time of delivery.
  void getUploadLimits(const std::string& username, Handler handler) override {
    std::lock_guard lock(m_);
    asked_.push_back(username);
    pending_.push_back(std::move(handler));
  }
  UploadLimitsPtr getUploadLimitsSync(const std::string& username) override {
    std::lock_guard lock(m_);
    asked_.push_back(username);
    return nextAnswer();
  }
  // Counted so that a test can prove that refreshing the cache does not reach its source.
  void refresh() override { ++refreshes; }

  // Answers the oldest pending asynchronous call.
  void answerPending() {
    // Requires a pending call. The handler is moved out under the lock and run after the lock is
    // released, so it may call this source again without deadlocking on the mutex. Being a local,
    // it also dies on return, together with anything it captured.
    Handler handler;
    UploadLimitsPtr answer;
    {
      std::lock_guard lock(m_);
      handler = std::move(pending_.front());
      pending_.erase(pending_.begin());
      answer = nextAnswer();
    }
    if (handler) handler(answer);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(m_);
    return asked_;
  }

  std::atomic<int> refreshes{0};

 private:
  // The caller must hold m_. With two answers, next_ of 0 and 1 selects the first and second, and
  // from 2 on min(2, 1) keeps giving the second.
  UploadLimitsPtr nextAnswer() {
    UploadLimitsPtr answer = answers_[std::min(next_, answers_.size() - 1)];
    ++next_;
    return answer;
  }

  mutable std::mutex m_;
  std::vector<UploadLimitsPtr> answers_;
  std::size_t next_ = 0;
  std::vector<std::string> asked_;
  std::vector<Handler> pending_;
};

// The tests compare carts by pointer, so the count just makes the instances distinguishable to a
// reader.
class PlainCart final : public Cart {
 public:
  explicit PlainCart(std::int64_t count) : count_(count) {}
  std::string uri() const override { return "/api/v2/cart"; }
  std::int64_t itemCount() const override { return count_; }
  std::optional<std::string> webURI() const override { return std::nullopt; }

 private:
  std::int64_t count_;
};

// Answers each call with the next cart (null included), at once or when the
// test says so.
class ScriptedCartSource final : public CartProvider {
 public:
  ScriptedCartSource(std::vector<CartPtr> answers, bool deferred)
      : answers_(std::move(answers)), deferred_(deferred) {}
  void getCart(Handler handler) override {
    CartPtr answer;
    {
      std::lock_guard lock(m_);
      // Counted before the branch, so a deferred request is included as soon as it arrives.
      ++asked;
      if (deferred_) {
        pending_.push_back(std::move(handler));
        return;
      }
      // next_ moves on with answers delivered, not with requests received; in deferred mode the
      // same step happens in answerPending().
      answer = answers_[std::min(next_++, answers_.size() - 1)];
    }
    if (handler) handler(answer);
  }
  void refresh() override { ++refreshes; }
  void answerPending() {
    // As in the limits source, the handler runs outside the lock, and there must be a request
    // waiting.
    Handler handler;
    CartPtr answer;
    {
      std::lock_guard lock(m_);
      handler = std::move(pending_.front());
      pending_.erase(pending_.begin());
      answer = answers_[std::min(next_++, answers_.size() - 1)];
    }
    if (handler) handler(answer);
  }

  // Atomic because the tests read the counters directly, without taking m_.
  std::atomic<int> asked{0};
  std::atomic<int> refreshes{0};

 private:
  std::mutex m_;
  std::vector<CartPtr> answers_;
  std::size_t next_ = 0;
  bool deferred_;
  std::vector<Handler> pending_;
};

}  // namespace

// The entry is stored at 1000. At 1059.999 it is 59.999 old and still served; at 1060 its age
// equals the interval and the source is asked again.
TEST(InMemoryUploadLimitsProviderTest, FreshUntilExactlyTheIntervalOldAndSharedByEveryUser) {
  ManualClock clock;
  auto first = limitsNamed("first");
  auto second = limitsNamed("second");
  auto source = std::make_shared<ScriptedLimitsSource>(std::vector<UploadLimitsPtr>{first, second});
  auto cache = InMemoryUploadLimitsProvider::make(source, 60, clock.clock());
  EXPECT_EQ(InMemoryUploadLimitsProvider::defaultCacheExpirationInterval, 600);

  EXPECT_EQ(cache->getUploadLimitsSync("alice"), first);
  clock.advance(59.999);
  EXPECT_EQ(cache->getUploadLimitsSync("bob"), first);  // another user, the cached limits
  clock.advance(0.001);                                 // exactly 60 s old: stale
  EXPECT_EQ(cache->getUploadLimitsSync("bob"), second);
  // Bob appears once although he asked twice: his first call was answered from the entry that
  // Alice's call had filled.
  EXPECT_EQ(source->asked(), (std::vector<std::string>{"alice", "bob"}));
}

// The clock stands still, so age plays no part. Two null answers each lead to another request, the
// third request brings limits, and the fourth call is a hit: three requests for four calls.
TEST(InMemoryUploadLimitsProviderTest, AnEmptyAnswerIsStoredButNeverAHit) {
  ManualClock clock;
  auto limits = limitsNamed("limits");
  auto source = std::make_shared<ScriptedLimitsSource>(
      std::vector<UploadLimitsPtr>{nullptr, nullptr, limits});
  auto cache = InMemoryUploadLimitsProvider::make(source, 600, clock.clock());
  EXPECT_EQ(cache->getUploadLimitsSync("alice"), nullptr);
  EXPECT_EQ(cache->getUploadLimitsSync("alice"), nullptr);
  EXPECT_EQ(cache->getUploadLimitsSync("alice"), limits);
  EXPECT_EQ(cache->getUploadLimitsSync("alice"), limits);
  EXPECT_EQ(source->asked().size(), 3u);
}

TEST(InMemoryUploadLimitsProviderTest, RefreshEmptiesOnlyTheCache) {
  ManualClock clock;
  auto source = std::make_shared<ScriptedLimitsSource>(
      std::vector<UploadLimitsPtr>{limitsNamed("a"), limitsNamed("b")});
  auto cache = InMemoryUploadLimitsProvider::make(source, 600, clock.clock());
  EXPECT_EQ(cache->getUploadLimitsSync("alice")->uri(), "a");
  EXPECT_EQ(cache->getUploadLimitsSync("alice")->uri(), "a");
  // Time does not move in this test, so the change from "a" to "b" can come from this call alone.
  cache->refresh();
  EXPECT_EQ(cache->getUploadLimitsSync("alice")->uri(), "b");
  EXPECT_EQ(source->refreshes, 0);
  EXPECT_EQ(source->asked().size(), 2u);
}

TEST(InMemoryUploadLimitsProviderTest, AsynchronousCallsStoreTheAnswerAndServeHitsAtOnce) {
  ManualClock clock;
  auto limits = limitsNamed("limits");
  auto source = std::make_shared<ScriptedLimitsSource>(std::vector<UploadLimitsPtr>{limits});
  auto cache = InMemoryUploadLimitsProvider::make(source, 600, clock.clock());

  std::vector<UploadLimitsPtr> delivered;
  cache->getUploadLimits("alice", [&](const UploadLimitsPtr& l) { delivered.push_back(l); });
  // Nothing may arrive yet, because the source is still holding the request.
  EXPECT_TRUE(delivered.empty());
  source->answerPending();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], limits);

  // A hit is handed over before the call returns, on the caller's thread.
  cache->getUploadLimits("bob", [&](const UploadLimitsPtr& l) { delivered.push_back(l); });
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1], limits);
  // An empty handler has to be accepted on a hit as well, where the cache itself would be the one
  // to call it.
  cache->getUploadLimits("bob", nullptr);
  EXPECT_EQ(source->asked(), (std::vector<std::string>{"alice"}));

  // A pending call holds its provider until the source answers.
  auto held = InMemoryUploadLimitsProvider::make(source, 600, clock.clock());
  // A second provider starts with an empty cache, so the next call must go on to the source
  // instead of being answered at once.
  std::weak_ptr<InMemoryUploadLimitsProvider> weak = held;
  held->getUploadLimits("carol", nullptr);
  // Drops the test's own reference. What keeps the provider alive now is the handler queued in the
  // source, and delivering the answer releases it.
  held.reset();
  EXPECT_FALSE(weak.expired());
  source->answerPending();
  EXPECT_TRUE(weak.expired());
}

TEST(InMemoryUploadLimitsProviderTest, ReadersAndWritersOnManyThreads) {
  ManualClock clock;
  auto source = std::make_shared<ScriptedLimitsSource>(
      std::vector<UploadLimitsPtr>{limitsNamed("a"), nullptr, limitsNamed("b")});
  // The one-second interval is short on purpose: t == 1 adds 200 steps of 0.01, about two seconds,
  // so the entry can expire during the run while t == 0 refreshes at i = 0, 50, 100 and 150.
  auto cache = InMemoryUploadLimitsProvider::make(source, 1, clock.clock());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0 && i % 50 == 0) cache->refresh();
        if (t == 1) clock.advance(0.01);
        (void)cache->getUploadLimitsSync("user");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The interleaving decides how often the source is asked, so no exact count can be expected. The
  // test mainly gives a crash or a thread checker the chance to show itself.
  EXPECT_GE(source->asked().size(), 1u);
}

TEST(InMemoryCartProviderTest, TheSecondCallIsServedAtOnceAndNeverAges) {
  auto cart = std::make_shared<const PlainCart>(3);
  // The source defers its answers, so a delivery that comes before answerPending() could not have
  // come from it.
  auto source = std::make_shared<ScriptedCartSource>(std::vector<CartPtr>{cart}, true);
  auto cache = InMemoryCartProvider::make(source);

  std::vector<CartPtr> delivered;
  cache->getCart([&](const CartPtr& c) { delivered.push_back(c); });
  EXPECT_TRUE(delivered.empty());
  source->answerPending();
  ASSERT_EQ(delivered.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    cache->getCart([&](const CartPtr& c) { delivered.push_back(c); });
  }
  ASSERT_EQ(delivered.size(), 4u);  // every one before its call returned
  EXPECT_EQ(delivered[3], cart);
  EXPECT_EQ(source->asked, 1);
  // A hit with an empty handler must neither call it nor turn to the source.
  cache->getCart(nullptr);
  EXPECT_EQ(source->asked, 1);
}

TEST(InMemoryCartProviderTest, RefreshAndEmptyAnswersAskTheSourceAgain) {
  auto cart = std::make_shared<const PlainCart>(1);
  auto other = std::make_shared<const PlainCart>(2);
  // Not deferred: handlers run inside getCart(), so got can be read straight after each call.
  auto source =
      std::make_shared<ScriptedCartSource>(std::vector<CartPtr>{nullptr, cart, other}, false);
  auto cache = InMemoryCartProvider::make(source);
  // Starts as a non-null cart, so finding null afterwards proves that the handler ran and
  // delivered null.
  CartPtr got = cart;
  cache->getCart([&](const CartPtr& c) { got = c; });
  EXPECT_EQ(got, nullptr);
  cache->getCart([&](const CartPtr& c) { got = c; });
  EXPECT_EQ(got, cart);
  cache->getCart([&](const CartPtr& c) { got = c; });
  EXPECT_EQ(got, cart);
  // Three calls but two requests: the null answer did not count as a hit, the cart after it did.
  EXPECT_EQ(source->asked, 2);

  cache->refresh();
  EXPECT_EQ(source->refreshes, 0);
  cache->getCart([&](const CartPtr& c) { got = c; });
  EXPECT_EQ(got, other);
  EXPECT_EQ(source->asked, 3);
}
