/*
 * Runs one stress test of NetworkOperationBase through the NetworkOperation interface: the
 * starting values are checked, a writer thread and the test thread then work on the same operation
 * at once, and the outcome is checked after the writer has been joined.
 */
#include "orvanta/foundation/networking/NetworkOperationBase.h"

#include <thread>

#include <gtest/gtest.h>

#include "orvanta/foundation/networking/AsynchronousOperation.h"

using namespace OrvantaNetworking;

namespace {

class TaggedOperation : public AsynchronousOperation, public NetworkOperationBase {
 public:
  TaggedOperation() : NetworkOperationBase("first", RunnableConditions::alwaysRun()) {}
  std::string identifier() const override { return "TaggedOperation"; }
  void prepareForRetry() override { resetRetryCounters(); }
};

}  // namespace

// A scheduler rewrites the tag and the conditions while the operation's own
// threads read them; a retry reset leaves both alone.
TEST(NetworkOperationBase, SchedulerFieldsAreSharedSafelyAndSurviveARetry) {
  TaggedOperation op;
  NetworkOperation& scheduled = op;
  EXPECT_EQ(scheduled.info(), AnyHashable("first"));
  EXPECT_EQ(scheduled.retryCount(), 0);
  EXPECT_FALSE(scheduled.runtime());

  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      scheduled.setInfo(i);
      scheduled.setAllowedConditions(
          RunnableConditions({NetworkType::wifi}, {NetworkHealth::good}, false, {}, 0.5));
    }
  });
  // What a read returns here depends on timing, so the results are dropped; the loop exists to
  // overlap reads and retry resets with the writer.
  for (int i = 0; i < 200; ++i) {
    (void)scheduled.info();
    (void)scheduled.allowedConditions();
    scheduled.prepareForRetry();
  }
  // The join must come before the checks: it makes the writer's last stores visible here and ends
  // its use of `op`, which it holds by reference. Destroying a thread that is still joinable would
  // terminate the process.
  writer.join();

  // The writer's last pass has i = 199, so that is the tag left behind.
  EXPECT_EQ(scheduled.info(), AnyHashable(199));
  const RunnableConditions conditions = scheduled.allowedConditions();
  EXPECT_EQ(conditions.allowedNetworkTypes, std::vector{NetworkType::wifi});
  EXPECT_FALSE(conditions.allowedOnLowPowerMode);
  EXPECT_EQ(conditions.minimumBatteryThreshold, 0.5);
  EXPECT_EQ(scheduled.retryCount(), 0);
  EXPECT_FALSE(scheduled.runtime());
}
