/*
 * Exercises a lock-protected value and a set of threading helpers with real threads. The value
 * tests look for torn writes, lost updates, reads that shut each other out and a lock left held
 * after an exception. The helper tests cover main-queue dispatch, per-object monitors, delayed
 * blocks and posted notifications. Blocks for the main queue run only while the test thread serves
 * it through runMainUntil, so the order of joining and serving matters. Waits that could hang
 * mostly carry a time limit, so that a fault shows up as a failed check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/foundation/core/TQThreadSafeValue.h"
#include "orvanta/foundation/core/TQThreading.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/system/NotificationCenter.h"
#include "orvanta/testing/TestSupport.h"

namespace OrvantaCore {
namespace {

using namespace std::chrono_literals;
using OrvantaPlatform::DispatchQueue;
using OrvantaTesting::Collector;

TEST(ThreadSafeValueTest, ReadAfterAWriteOnAnotherThreadSeesIt) {
  TQThreadSafeValue<std::string> value("first");
  for (int i = 0; i < 50; ++i) {
    const std::string text = "value " + std::to_string(i);
    // The join puts the write before the read, so each round must see its own text and not that of
    // an earlier round.
    std::thread([&] { value.setValue(text); }).join();
    EXPECT_EQ(value.value(), text);
  }
}

// Two fields that writers always set together: a reader never sees them apart.
struct Pair {
  long a = 0;
  long b = 0;
};

TEST(ThreadSafeValueTest, WholeValueWritesNeverMix) {
  TQThreadSafeValue<Pair> value(Pair{});
  std::atomic<bool> stop{false};
  std::atomic<long> mixed{0};
  std::thread reader([&] {
    while (!stop) {
      const Pair p = value.value();
      // Counted here and checked once after the join, so a fault does not flood the output from a
      // tight loop.
      if (p.a != p.b) ++mixed;
    }
  });
  std::vector<std::thread> writers;
  for (long w = 1; w <= 2; ++w)
    writers.emplace_back([&, w] {
      // Writer 1 stores 100000 to 101999 and writer 2 stores 200000 to 201999. The ranges do not
      // meet, so a mixed pair cannot look equal by chance.
      for (long i = 0; i < 2000; ++i) value.setValue(Pair{w * 100000 + i, w * 100000 + i});
    });
  for (auto& t : writers) t.join();
  // Set only after the writers are done, so the reader keeps reading for as long as they write.
  stop = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
  const Pair last = value.value();
  EXPECT_EQ(last.a, last.b);
  // Either writer may finish last, but what remains must be the final value of one of them.
  EXPECT_TRUE(last.a == 101999 || last.a == 201999) << last.a;
}

// Copying blocks until a second copy is under way, so two reads can only
// finish when they run at the same time.
struct Rendezvous {
  // Reached through a shared pointer, so copies made on different threads meet at the same
  // counter.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    int copying = 0;
    bool timedOut = false;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  bool armed = false;

  Rendezvous() = default;
  // The copy is always unarmed, so copying a result onward neither waits nor counts as another
  // read.
  Rendezvous(const Rendezvous& other) : shared(other.shared), armed(false) {
    if (!other.armed) return;
    std::unique_lock lock(shared->m);
    ++shared->copying;
    shared->cv.notify_all();
    // The first copy raises the count to 1 and waits; the second raises it to 2 and wakes it. If
    // reads excluded each other, the second could not start, and the limit turns that hang into
    // timedOut.
    if (!shared->cv.wait_for(lock, 5s, [&] { return shared->copying >= 2; }))
      shared->timedOut = true;
  }
  Rendezvous& operator=(const Rendezvous&) = default;
};

TEST(ThreadSafeValueTest, ReadsRunSideBySide) {
  TQThreadSafeValue<Rendezvous> value{Rendezvous()};
  // Armed only once it is stored, because copying an armed object into the value would already
  // wait for a partner.
  value.modifyValue([](Rendezvous& r) { r.armed = true; });
  std::shared_ptr<Rendezvous::Shared> shared;
  // Fetched through modifyValue because value() would copy the armed object and count as one of
  // the two reads.
  value.modifyValue([&](Rendezvous& r) { shared = r.shared; });
  std::thread first([&] { (void)value.value(); });
  std::thread second([&] { (void)value.value(); });
  first.join();
  second.join();
  EXPECT_FALSE(shared->timedOut);
}

TEST(ThreadSafeValueTest, InPlaceChangesAreOneStep) {
  TQThreadSafeValue<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Reading and then setting in two calls could lose increments between threads; 4 × 1000
      // steps must give exactly 4000.
      for (int i = 0; i < 1000; ++i) counter.modifyValue([](long& v) { ++v; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.value(), 4000);
}

TEST(ThreadSafeValueTest, AnAbandonedChangeIsStillWritten) {
  TQThreadSafeValue<std::vector<int>> value({1});
  // Works on the stored vector itself, so the 2 added before the throw stays: there is no
  // rollback.
  EXPECT_THROW(value.modifyValue([](std::vector<int>& v) {
    v.push_back(2);
    throw std::runtime_error("abandoned");
  }),
               std::runtime_error);
  EXPECT_EQ(value.value(), (std::vector<int>{1, 2}));
  // The lock was released: the value is usable again.
  value.setValue({3});
  EXPECT_EQ(value.value(), std::vector<int>{3});
}

TEST(ThreadingTest, MainQueueAsyncRunsAtOnceOnlyOnTheMainThread) {
  ASSERT_TRUE(DispatchQueue::isMainThread());
  bool ran = false;
  TQThreading::mainQueueAsync([&] { ran = true; });
  EXPECT_TRUE(ran);

  std::atomic<bool> ranLater{false};
  std::atomic<bool> returned{false};
  // Joined while the main thread is not serving its queue, so the call must return without waiting
  // for its block.
  std::thread([&] {
    TQThreading::mainQueueAsync([&] {
      EXPECT_TRUE(DispatchQueue::isMainThread());
      ranLater = true;
    });
    returned = true;
  }).join();
  EXPECT_TRUE(returned);
  // The block is queued but cannot have run yet; runMainUntil below is what lets it run.
  EXPECT_FALSE(ranLater);
  EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return ranLater.load(); }, 5000ms));
}

TEST(ThreadingTest, MainQueueSyncWaitsForTheMainThread) {
  bool ranHere = false;
  TQThreading::mainQueueSync([&] { ranHere = true; });
  EXPECT_TRUE(ranHere);

  std::atomic<bool> ran{false};
  std::atomic<bool> returned{false};
  // The worker blocks until the main thread serves its queue, so the join comes after
  // runMainUntil. Joining first would deadlock.
  std::thread worker([&] {
    TQThreading::mainQueueSync([&] {
      EXPECT_TRUE(DispatchQueue::main()->isCurrent());
      // A nested call from the main queue runs inline instead of waiting on itself.
      bool nested = false;
      TQThreading::mainQueueSync([&] { nested = true; });
      EXPECT_TRUE(nested);
      ran = true;
    });
    EXPECT_TRUE(ran);
    returned = true;
  });
  EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return returned.load(); }, 5000ms));
  worker.join();
}

TEST(ThreadingTest, SynchronizedIsReentrantAndExcludesOtherThreads) {
  int object = 0;
  bool inner = false;
  // The object's address selects the monitor. The nested call takes it again on the same thread
  // and would hang if it were not re-entrant.
  TQThreading::synchronized(&object,
                            [&] { TQThreading::synchronized(&object, [&] { inner = true; }); });
  EXPECT_TRUE(inner);

  long unguarded = 0;  // touched only under the monitor
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        TQThreading::synchronized(
            &object, [&] { TQThreading::synchronized(&object, [&] { ++unguarded; }); });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(unguarded, 4000);
}

TEST(ThreadingTest, SynchronizedOnAnotherObjectDoesNotWait) {
  int held = 0;
  int other = 0;
  std::promise<void> entered;
  std::promise<void> release;
  std::thread holder([&] {
    TQThreading::synchronized(&held, [&] {
      entered.set_value();
      release.get_future().wait();
    });
  });
  // Waits until the holder is inside the monitor; otherwise the later calls might get there first
  // and prove nothing.
  entered.get_future().wait();
  auto done = std::async(std::launch::async, [&] { TQThreading::synchronized(&other, [] {}); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  auto blocked = std::async(std::launch::async, [&] { TQThreading::synchronized(&held, [] {}); });
  // Still waiting after 50 ms, which shows that the held monitor does exclude a second thread.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // Must come before the join, since the holder leaves the monitor only after this.
  release.set_value();
  holder.join();
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
}

TEST(ThreadingTest, DelayRunsLaterOnTheDefaultGlobalQueue) {
  Collector<std::string> labels;
  const auto callerThread = std::this_thread::get_id();
  std::atomic<bool> onCaller{false};
  ASSERT_TRUE(TQThreading::delay(0, [&] {
    // Stored before the label is added, so it is set by the time waitFor sees the label.
    onCaller = std::this_thread::get_id() == callerThread;
    labels.add(DispatchQueue::currentLabel());
  }));
  ASSERT_TRUE(labels.waitFor(1));
  EXPECT_FALSE(onCaller);
  EXPECT_EQ(labels.values().front(), DispatchQueue::global()->label());

  const auto start = std::chrono::steady_clock::now();
  Collector<std::chrono::steady_clock::duration> elapsed;
  ASSERT_TRUE(
      TQThreading::delay(0.05f, [&] { elapsed.add(std::chrono::steady_clock::now() - start); }));
  ASSERT_TRUE(elapsed.waitFor(1));
  // The start is taken before the call, and 0.05f is slightly above 0.05, so a correct delay
  // cannot measure under 50 ms.
  EXPECT_GE(elapsed.values().front(), 50ms);
}

TEST(ThreadingTest, DelayRefusesWhatDoesNotFitNanoseconds) {
  std::atomic<int> ran{0};
  // 1e10 seconds would be 1e19 nanoseconds, above the signed 64-bit limit of about 9.22e18. NaN
  // and the infinities have no nanosecond count at all.
  const float refused[] = {std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           1e10f,
                           -1e10f,
                           std::numeric_limits<float>::max()};
  for (float seconds : refused) {
    SCOPED_TRACE(seconds);
    EXPECT_FALSE(TQThreading::delay(seconds, [&] { ++ran; }));
  }
  // 9.2e9 seconds is just below 2^63 nanoseconds: accepted (and never due).
  EXPECT_TRUE(TQThreading::delay(9.2e9f, [] {}));
  // Gives a block that was queued in spite of the refusal time to run and be counted.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran, 0);
}

TEST(ThreadingTest, PostedNotificationsArriveFromTheNotificationQueue) {
  auto& center = OrvantaPlatform::NotificationCenter::defaultCenter();
  Collector<OrvantaPlatform::Notification> received;
  std::mutex threadsMutex;
  std::vector<std::thread::id> threads;
  const auto token = center.addObserver("ThreadingTestNotification", nullptr, nullptr,
                                        [&](const OrvantaPlatform::Notification& n) {
                                          {
                                            // The id is stored before the notification is added,
                                            // so once two have arrived both ids are in the list.
                                            std::lock_guard lock(threadsMutex);
                                            threads.push_back(std::this_thread::get_id());
                                          }
                                          received.add(n);
                                        });
  auto sender = std::make_shared<int>(7);
  TQThreading::postNotification("ThreadingTestNotification", sender,
                                OrvantaPlatform::Map{{"count", 3}});
  TQThreading::postNotification(
      OrvantaPlatform::Notification{"ThreadingTestNotification", nullptr, {}});
  ASSERT_TRUE(received.waitFor(2));
  // The observer captures locals of this test by reference, so it is removed before they go out of
  // scope.
  center.removeObserver(token);

  bool sawSender = false;
  for (const auto& n : received.values()) {
    // Finds the first post by its sender, so the test does not depend on the order of arrival.
    if (n.object != sender) continue;
    sawSender = true;
    ASSERT_NE(n.userInfo.find("count"), nullptr);
    EXPECT_EQ(n.userInfo.find("count")->asInteger(), 3);
  }
  EXPECT_TRUE(sawSender);
  std::lock_guard lock(threadsMutex);
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace OrvantaCore
