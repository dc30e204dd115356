// The host's signal handling when the system refuses it a thread.

#include "orvanta/tools/Interrupts.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "orvanta/platform/concurrency/Thread.h"

namespace {

// As an unprivileged user that may start no further thread: installing must
// not abort, and a signal then ends the process by its default action.
[[noreturn]] void signalledWithoutNewThreads() {
  const rlimit none{1, 1};
  if (::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(11);
  if (OrvantaPlatform::startThread([] {}).ok()) std::_Exit(12);  // the limit is not in force
  AmbrelHost::Interrupts::install();
  ::raise(SIGTERM);
  std::_Exit(13);
}

TEST(Interrupts, WithoutASignalThreadSignalsEndTheHostAsBefore) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the child drops to an unprivileged user for a process limit of "
                    "its own";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(signalledWithoutNewThreads(), ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
