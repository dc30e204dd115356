// The host's main thread while a command runs: the main queue is serviced,
// the host's own and a plug-in's through performOnMainThread.

#include "orvanta/tools/MainRunLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "orvanta/platform/concurrency/DispatchQueue.h"

namespace {

using OrvantaPlatform::DispatchQueue;
using namespace std::chrono_literals;

bool onFirstThread() {
  return ::gettid() == ::getpid();
}

// What a plug-in's copy of the main queue asks of the host: fn(arg) on the
// main thread.
void countOnFirstThread(void* arg) {
  if (onFirstThread()) ++*static_cast<std::atomic<int>*>(arg);
}

TEST(MainRunLoop, ServicesTheMainQueueWhileTheCommandRuns) {
  ASSERT_TRUE(onFirstThread()) << "the tests run on the process's first thread";
  constexpr int kNotices = 300;
  std::atomic<int> delivered{0};
  std::atomic<int> plugin{0};
  bool hopOnMain = false;
  bool commandOnFirstThread = true;

  const int status = AmbrelHost::MainRunLoop::run([&] {
    commandOnFirstThread = onFirstThread();
    std::thread worker([&] {
      DispatchQueue::main()->sync([&] { hopOnMain = DispatchQueue::isMainThread(); });
      for (int i = 0; i < kNotices; ++i) {
        DispatchQueue::main()->async([&] { ++delivered; });
        AmbrelHost::MainRunLoop::performOnMainThread(nullptr, &countOnFirstThread, &plugin);
      }
    });
    worker.join();
    return 7;
  });

  EXPECT_EQ(status, 7);
  EXPECT_FALSE(commandOnFirstThread);
  EXPECT_TRUE(hopOnMain);
  EXPECT_EQ(delivered.load(), kNotices) << "queued before the command ended";
  EXPECT_EQ(plugin.load(), kNotices);
}

}  // namespace
