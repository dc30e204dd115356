#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/concurrency/Thread.h"
#include "orvanta/platform/net/URLSession.h"
#include "orvanta/platform/system/Reachability.h"

using namespace OrvantaPlatform;
using namespace std::chrono_literals;

namespace {

template <class T>
bool ready(std::future<T>& future) {
  return future.wait_for(10s) == std::future_status::ready;
}

// Runs in a child process of its own, as an unprivileged user that may start
// no further thread. Exits 0 when the reachability monitor declined to watch,
// the worker pool kept a block it could not start a thread for until a worker
// came free, and a session without its transfer thread failed its task with
// an error; another code names what went wrong.
[[noreturn]] void runWithoutNewThreads() {
  // A worker that exists before the limit, idle afterwards.
  std::promise<void> warmed;
  DispatchQueue::makeSerial("warm")->async([&] { warmed.set_value(); });
  auto warm = warmed.get_future();
  if (!ready(warm)) std::_Exit(10);
  std::this_thread::sleep_for(50ms);
  // A monitor that can watch while threads can be had.
  auto monitor = SystemReachability::make();
  if (!monitor->startNotifier()) std::_Exit(16);
  monitor->stopNotifier();

  const rlimit none{1, 1};
  if (::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(11);
  if (startThread([] {}).ok()) std::_Exit(12);  // the limit is not in force

  // Without its thread the monitor says it cannot watch.
  if (monitor->startNotifier()) std::_Exit(17);

  // The only worker is busy: the second block needs a thread it cannot have.
  std::atomic<bool> busy{false}, release{false};
  std::promise<void> secondRan;
  DispatchQueue::makeSerial("first")->async([&] {
    busy = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!busy) std::this_thread::sleep_for(1ms);
  DispatchQueue::makeSerial("second")->async([&] { secondRan.set_value(); });
  std::this_thread::sleep_for(100ms);
  release = true;
  auto second = secondRan.get_future();
  if (!ready(second)) std::_Exit(13);

  auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration());
  std::promise<ErrorPtr> completed;
  session
      ->dataTask(URLRequest(*URL::parse("http://127.0.0.1:1/")),
                 [&](std::optional<Data>, std::shared_ptr<const HTTPURLResponse>, ErrorPtr error) {
                   completed.set_value(error);
                 })
      ->resume();
  auto outcome = completed.get_future();
  if (!ready(outcome)) std::_Exit(14);
  ErrorPtr error = outcome.get();
  if (!error || error->localizedFailureReason().value_or("").find("thread") == std::string::npos)
    std::_Exit(15);
  std::_Exit(0);
}

}  // namespace

TEST(ThreadLimit, ARefusedThreadIsAnErrorOrAWaitNeverAnAbort) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the child drops to an unprivileged user for a process limit of "
                    "its own";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWithoutNewThreads(), ::testing::ExitedWithCode(0), "");
}
