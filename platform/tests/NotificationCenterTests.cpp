#include "orvanta/platform/system/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace OrvantaPlatform;

namespace {

// Only the addresses matter, as two distinct sender identities; the values are not read.
std::atomic<int> senderA, senderB;

}  // namespace

TEST(NotificationCenter, DeliversMatchingPostsSynchronouslyWithTheirPayload) {
  NotificationCenter center;
  // The empty deleter keeps the shared pointer from freeing a global.
  auto a = std::shared_ptr<const void>(&senderA, [](const void*) {});
  auto b = std::shared_ptr<const void>(&senderB, [](const void*) {});
  struct Observed {
    const char* label;
    std::string name;
    const void* object;
    std::vector<std::string> seen = {};
  };
  // An empty name matches every name and a null object matches every sender. The list must be
  // complete before the loop below, because each block keeps a reference to its element and
  // growing the vector would move it.
  std::vector<Observed> observers = {
      {"by name", "ping", nullptr},
      {"by name and sender", "ping", a.get()},
      {"every name", "", nullptr},
      {"every name from b", "", b.get()},
  };
  std::vector<NotificationCenter::ObserverToken> tokens;
  auto poster = std::this_thread::get_id();
  for (auto& o : observers) {
    tokens.push_back(
        center.addObserver(o.name, o.object, nullptr, [&o, poster](const Notification& n) {
          EXPECT_EQ(std::this_thread::get_id(), poster);
          // Each entry reads name/sender/payload, so the first post is recorded as "ping/a/1" and
          // one without a sender has "-" in the middle.
          o.seen.push_back(n.name + "/" +
                           (n.object.get() == &senderA ? "a"
                            : n.object                 ? "b"
                                                       : "-") +
                           "/" + n.userInfo.find("k")->asString()->c_str());
        }));
  }
  center.post("ping", a, Map{{"k", "1"}});
  center.post("ping", b, Map{{"k", "2"}});
  center.post("pong", nullptr, Map{{"k", "3"}});

  using V = std::vector<std::string>;
  EXPECT_EQ(observers[0].seen, (V{"ping/a/1", "ping/b/2"}));
  EXPECT_EQ(observers[1].seen, (V{"ping/a/1"}));
  EXPECT_EQ(observers[2].seen, (V{"ping/a/1", "ping/b/2", "pong/-/3"}));
  EXPECT_EQ(observers[3].seen, (V{"ping/b/2"}));
  for (auto& t : tokens) center.removeObserver(t);
}

TEST(NotificationCenter, ObserverRemovedDuringAPostIsNotCalled) {
  NotificationCenter center;
  int firstCalls = 0, secondCalls = 0;
  NotificationCenter::ObserverToken second;
  // Blocks run in the order they were added, so this one removes the second while the same post
  // still has it to come. The token is captured by reference because it is assigned only
  // afterwards.
  auto first = center.addObserver("n", nullptr, nullptr, [&](const Notification&) {
    ++firstCalls;
    center.removeObserver(second);
  });
  second = center.addObserver("n", nullptr, nullptr, [&](const Notification&) { ++secondCalls; });
  center.post("n");
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(secondCalls, 0);

  // A block may remove itself.
  NotificationCenter::ObserverToken self;
  int selfCalls = 0;
  // Removal from inside the block must not wait for the running call to end, or it would wait for
  // itself.
  self = center.addObserver("s", nullptr, nullptr, [&](const Notification&) {
    ++selfCalls;
    center.removeObserver(self);
  });
  center.post("s");
  center.post("s");
  EXPECT_EQ(selfCalls, 1);
  center.removeObserver(first);
}

TEST(NotificationCenter, QueuedObserversRunOnTheirQueueUntilRemoved) {
  NotificationCenter center;
  auto queue = DispatchQueue::makeSerial("observer queue");
  DispatchSemaphore delivered;
  std::atomic<int> calls = 0;
  auto token = center.addObserver("q", nullptr, queue, [&](const Notification&) {
    EXPECT_TRUE(queue->isCurrent());
    ++calls;
    delivered.signal();
  });
  center.post("q");
  ASSERT_TRUE(delivered.waitFor(std::chrono::seconds(5)));

  // A delivery still waiting on the queue is dropped once the observer is removed.
  DispatchSemaphore release;
  // Keeps the serial queue busy, so the delivery posted next cannot start before the observer is
  // gone.
  queue->async([&] { release.wait(); });
  center.post("q");
  center.removeObserver(token);
  release.signal();
  // An empty synchronous block on a serial queue returns only after everything queued earlier has
  // been dealt with, so the count is final.
  queue->sync([] {});
  EXPECT_EQ(calls.load(), 1);
}

TEST(NotificationCenter, RemovalWaitsForCallsOnOtherThreads) {
  NotificationCenter center;
  std::atomic<int> calls = 0;
  std::atomic<bool> inside = false, stop = false;
  auto token = center.addObserver("busy", nullptr, nullptr, [&](const Notification&) {
    // Raised before the sleep, so that the removal below is likely to find a call still under way.
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++calls;
  });
  std::thread poster([&] {
    while (!stop) center.post("busy");
  });
  while (!inside) std::this_thread::yield();
  center.removeObserver(token);
  // Read once removal has returned. A call that was still running would add to the count later and
  // make the last check fail, as would a new call from the thread that keeps posting for another
  // 20 ms.
  int atRemoval = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  poster.join();
  EXPECT_EQ(calls.load(), atRemoval);
}
