#include "orvanta/platform/concurrency/DispatchQueue.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/platform/concurrency/AnswerBox.h"

using namespace OrvantaPlatform;
using namespace std::chrono_literals;

TEST(DispatchQueue, SerialRunsInOrderOneAtATime) {
  auto q = DispatchQueue::makeSerial("test.serial");
  // The vector and the overlapped flag have no lock: the serial queue itself must keep the blocks'
  // writes apart.
  std::vector<int> order;
  std::atomic<int> inside{0};
  bool overlapped = false;
  for (int i = 0; i < 200; ++i) {
    q->async([&, i] {
      // fetch_add returns the count before the addition, so anything but 0 means another block is
      // still inside.
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      inside.fetch_sub(1);
    });
  }
  // Queued behind the 200 blocks, this empty one returns only after they have run.
  q->sync([] {});
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
}

TEST(DispatchQueue, BarrierRunsAloneBetweenReaders) {
  auto q = DispatchQueue::makeConcurrent("test.concurrent");
  std::atomic<int> readers{0};
  std::atomic<bool> barrierSawReader{false};
  std::atomic<int> afterBarrier{0};
  std::atomic<bool> barrierDone{false};
  for (int i = 0; i < 8; ++i)
    q->async([&] {
      readers++;
      std::this_thread::sleep_for(5ms);
      readers--;
    });
  // The barrier must wait for the eight sleeping readers, so it should count none of them, and
  // must finish before the next eight start, so each of those finds barrierDone set.
  q->asyncBarrier([&] {
    if (readers.load() != 0) barrierSawReader = true;
    barrierDone = true;
  });
  for (int i = 0; i < 8; ++i)
    q->async([&] {
      if (barrierDone) afterBarrier++;
    });
  q->syncBarrier([] {});
  EXPECT_FALSE(barrierSawReader);
  EXPECT_EQ(afterBarrier.load(), 8);
}

TEST(DispatchQueue, ConcurrentRunsSideBySide) {
  auto q = DispatchQueue::makeConcurrent("test.parallel");
  DispatchGroup g;
  std::atomic<int> peak{0}, now{0};
  for (int i = 0; i < 4; ++i) {
    // Entered before the block is queued, so the group cannot look empty while a block has yet to
    // start.
    g.enter();
    q->async([&] {
      int n = ++now;
      int p = peak.load();
      // Raises peak to n unless it is already as high. A failed exchange reloads p, so the loop
      // ends once another block has stored a larger value.
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(20ms);
      --now;
      g.leave();
    });
  }
  ASSERT_TRUE(g.waitFor(5s));
  EXPECT_GT(peak.load(), 1);
}

TEST(DispatchQueue, IsCurrentAndSyncRunsOnCaller) {
  auto q = DispatchQueue::makeSerial("test.current");
  EXPECT_FALSE(q->isCurrent());
  auto caller = std::this_thread::get_id();
  bool current = false;
  std::thread::id ranOn;
  q->sync([&] {
    current = q->isCurrent();
    ranOn = std::this_thread::get_id();
    EXPECT_EQ(DispatchQueue::currentLabel(), "test.current");
  });
  EXPECT_TRUE(current);
  EXPECT_EQ(ranOn, caller);
  EXPECT_EQ(q->syncResult([] { return 42; }), 42);
}

TEST(DispatchQueue, MainQueueRunsOnlyWhenDrained) {
  std::atomic<int> ran{0};
  DispatchQueue::main()->async([&] { ran++; });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 0);
  // The count is exactly 1 only if earlier tests left nothing on the main queue, which the process
  // shares.
  EXPECT_EQ(DispatchQueue::drainMain(), 1u);
  EXPECT_EQ(ran.load(), 1);
}

// What a program's main thread does for the main queue: a worker's
// synchronous hop returns, and the blocks that other threads queue all run,
// those queued before the block that ends the loop included.
TEST(DispatchQueue, RunMainServicesTheMainQueueUntilDone) {
  constexpr int kPosters = 4;
  constexpr int kBlocks = 200;
  std::atomic<int> ran{0};
  bool done = false;  // only on the main queue
  bool hopOnMain = false;
  std::thread worker([&] {
    DispatchQueue::main()->sync([&] { hopOnMain = DispatchQueue::isMainThread(); });
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t)
      posters.emplace_back([&] {
        for (int i = 0; i < kBlocks; ++i) DispatchQueue::main()->async([&] { ++ran; });
      });
    for (auto& poster : posters) poster.join();
    DispatchQueue::main()->async([&] { done = true; });
  });
  DispatchQueue::runMain([&] { return done; });
  EXPECT_EQ(ran.load(), kPosters * kBlocks);
  worker.join();
  EXPECT_TRUE(hopOnMain);
}

// A library with its own copy of this layer (a plug-in bundle) has its main
// queue serviced by another thread's loop through the wakeup; here a serial
// queue stands in for the host's main thread.
TEST(DispatchQueue, WakeupHasTheMainQueueServicedElsewhere) {
  auto hostMain = DispatchQueue::makeSerial("test.host-main");
  std::atomic<int> wakeups{0};
  DispatchSemaphore ran;
  DispatchQueue::main()->async([&] { ran.signal(); });
  DispatchQueue::setMainQueueWakeup([&wakeups, hostMain] {
    ++wakeups;
    hostMain->async([] { DispatchQueue::drainMain(); });
  });
  EXPECT_TRUE(ran.waitFor(10s)) << "a block that waited before the wakeup was set";

  bool hopOnMain = false;
  std::thread worker([&] {
    DispatchQueue::main()->sync([&] { hopOnMain = DispatchQueue::main()->isCurrent(); });
    for (int i = 0; i < 100; ++i) DispatchQueue::main()->async([&] { ran.signal(); });
  });
  worker.join();
  EXPECT_TRUE(hopOnMain);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ran.waitFor(10s));

  DispatchQueue::setMainQueueWakeup(nullptr);
  hostMain->sync([] {});  // the drains asked for before
  const int before = wakeups.load();
  DispatchQueue::main()->async([] {});
  EXPECT_EQ(wakeups.load(), before);
  EXPECT_EQ(DispatchQueue::drainMain(), 1u);
}

TEST(DispatchQueue, AsyncAfterAndSemaphoreTimeout) {
  auto q = DispatchQueue::makeSerial("test.after");
  DispatchSemaphore sem;
  EXPECT_FALSE(sem.waitFor(10ms));
  q->asyncAfter(20ms, [&] { sem.signal(); });
  EXPECT_TRUE(sem.waitFor(5s));
}

TEST(DispatchQueue, SemaphoreDeadlines) {
  DispatchSemaphore sem;
  EXPECT_FALSE(sem.waitUntil(std::chrono::steady_clock::now() - 1s));
  sem.signal();
  EXPECT_TRUE(sem.waitUntil(std::chrono::steady_clock::now() - 1s));  // a pending signal counts
  // The wait above used up the one signal, so this one runs into its deadline.
  EXPECT_FALSE(sem.waitUntil(std::chrono::steady_clock::now() + 10ms));
  std::thread signaller([&] { sem.signal(); });
  EXPECT_TRUE(sem.waitUntil(std::chrono::steady_clock::now() + 5s));
  signaller.join();
}

TEST(DispatchQueue, AnswerBoxKeepsALateAnswerInLiveMemory) {
  auto box = std::make_shared<AnswerBox<int>>();
  DispatchSemaphore release;
  // The thread holds its own reference to the box, so put still has a live object after the test
  // drops its reference. The semaphore is borrowed, which the join below makes possible.
  std::thread late([box, &release] {
    release.wait();
    box->put(7);
    box->put(8);  // the first answer counts
  });
  EXPECT_EQ(box->waitUntil(std::chrono::steady_clock::now() + 10ms), std::nullopt);
  std::weak_ptr<AnswerBox<int>> weak = box;
  box.reset();
  release.signal();
  late.join();
  // With the thread finished, the last owner is gone and the box must have been freed.
  EXPECT_TRUE(weak.expired());

  auto answered = std::make_shared<AnswerBox<int>>();
  answered->put(3);
  EXPECT_EQ(answered->waitUntil(std::chrono::steady_clock::now()), 3);
}

TEST(DispatchQueue, BlockedWorkersDoNotStarveOthers) {
  // Many blocks that each wait for a later block must all complete.
  auto q = DispatchQueue::makeConcurrent("test.starve");
  constexpr int kN = 64;
  DispatchSemaphore release;
  DispatchGroup g;
  for (int i = 0; i < kN; ++i) {
    g.enter();
    q->async([&] {
      release.wait();
      g.leave();
    });
  }
  // Queued last, this block is the only one that can free the other 64. If they held every worker
  // and no more were added, it would not start and the group would time out.
  q->async([&] {
    for (int i = 0; i < kN; ++i) release.signal();
  });
  EXPECT_TRUE(g.waitFor(10s));
}

// A block that hands over to another queue and returns leaves that block to
// its own thread; one that waits instead (through this layer, or on
// anything else) still has the block run by another worker.
TEST(DispatchQueue, HandOverRunsOnTheSameWorkerUnlessItWaits) {
  auto first = DispatchQueue::makeSerial("test.first");
  auto second = DispatchQueue::makeSerial("test.second");
  struct Case {
    const char* name;
    // Runs on first after queueing the block on second, which signals done.
    std::function<void(DispatchSemaphore& done)> then;
    bool sameThread;
  };
  std::mutex m;
  std::condition_variable cv;
  bool secondRan = false;  // guarded by m
  const Case cases[] = {
      {"returns", [](DispatchSemaphore&) {}, true},
      {"waits on a semaphore", [](DispatchSemaphore& done) { EXPECT_TRUE(done.waitFor(5s)); },
       false},
      {"waits unseen by the pool",
       [&](DispatchSemaphore&) {
         // The predicate is checked before sleeping, so a notification sent before this point is
         // not lost.
         std::unique_lock lock(m);
         cv.wait_for(lock, 5s, [&] { return secondRan; });
       },
       false},
  };
  // A worker preempted for long enough has its block handed to another, so
  // the same thread is counted over several rounds, not required each time.
  constexpr int kRounds = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sameThread = 0;
    for (int round = 0; round < kRounds; ++round) {
      DispatchSemaphore done;
      std::thread::id handedFrom, ranOn;
      {
        std::lock_guard lock(m);
        // Without the reset, the true left by the previous round would end the wait at once.
        secondRan = false;
      }
      first->async([&] {
        handedFrom = std::this_thread::get_id();
        second->async([&] {
          ranOn = std::this_thread::get_id();
          {
            std::lock_guard lock(m);
            secondRan = true;
          }
          cv.notify_all();
          done.signal();
        });
        if (c.sameThread) return;
        c.then(done);
        std::lock_guard lock(m);
        EXPECT_TRUE(secondRan);
      });
      // Only the returning case still has its signal to take; the semaphore case has already used
      // it inside the block on first.
      if (c.sameThread) {
        ASSERT_TRUE(done.waitFor(5s));
      }
      // This order matters: once first is idle its block has surely queued the one on second, so
      // the second sync waits for that one too. Only then are the thread ids complete and done
      // free to go.
      first->sync([] {});
      second->sync([] {});
      if (ranOn == handedFrom) ++sameThread;
    }
    if (c.sameThread) {
      EXPECT_GE(sameThread, kRounds / 2);
    } else {
      EXPECT_EQ(sameThread, 0);  // a waiting worker cannot have run it
    }
  }
}
