/*
 * Drives a small plug-in through the host interface step by step, and pins how two actions
 * compare. The first test holds the plug-in only by its base object, asks that object for the
 * publishing protocol, and then feeds what one call returns into the next: the action gives the
 * settings and the tasks, and the task goes to the publishing call. Progress comes back from a
 * second thread, which the plug-in starts and joins inside that call.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "orvanta/plugin/host/AXPluginEntry.h"
#include "orvanta/testing/Matchers.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace AmbrelPlugins;
using OrvantaPlatform::Map;
using OrvantaPlatform::Result;
using OrvantaPlatform::Value;

namespace {

// The smallest publishing plug-in: only the required calls.
class MinimalPlugin : public AXPluginBase, public AXPublishingPlugin {
 public:
  // A non-null answer is how the plug-in reports this protocol; the settings protocol is left to
  // the base class, whose answer the test expects to be null.
  AXPublishingPlugin* asPublishingPlugin() override { return this; }

  Result<std::vector<AXPluginActionPtr>> publishingActionsFileCount(unsigned long) override {
    return std::vector<AXPluginActionPtr>{action};
  }
  Result<std::shared_ptr<AXPluginActionPublishResult>> startPublishingTask(
      const AXFileHandlingPluginTaskPtr& task, const AXPublishingProgress& progress) override {
    // The thread captures this call's parameters by reference, which holds only because the join
    // comes before the return.
    std::thread worker([&] { progress(task, 1, 1, "done"); });
    worker.join();
    return std::make_shared<AXPluginActionPublishResult>("https://example.test", "ok");
  }
  // One task takes the whole file list, so two files would still give a single task.
  Result<std::vector<AXFileHandlingPluginTaskPtr>> tasksForAction(
      const AXPluginActionPtr& a, const std::vector<std::string>& files) override {
    return std::vector<AXFileHandlingPluginTaskPtr>{
        std::make_shared<AXFileHandlingPluginTask>(a, files)};
  }

  AXPluginActionPtr action = std::make_shared<AXPluginAction>("Publish");
};

// How a host drives a plug-in: through the base object and the protocols it
// reports, with the optional calls' defaults where the plug-in is silent.
TEST(HostInterface, HostReachesThePluginThroughItsProtocols) {
  std::unique_ptr<AXPluginBase> base = std::make_unique<MinimalPlugin>();
  EXPECT_EQ(base->asSettings(), nullptr);
  AXPublishingPlugin* publishing = base->asPublishingPlugin();
  ASSERT_NE(publishing, nullptr);

  auto actions = publishing->publishingActionsFileCount(2);
  ASSERT_THAT(actions, IsOk());
  ASSERT_EQ(actions->size(), 1u);
  AXPluginActionPtr action = actions->front();

  auto settings = publishing->processingSettingsForAction(action);
  ASSERT_THAT(settings, IsOk());
  EXPECT_TRUE(settings->empty());
  EXPECT_EQ(publishing->processingSettingsVisibilityForAction(action), ~0UL);
  Map actionSettings;
  // Any start value but the default's own would do: finding 7 again after the call shows that the
  // default left the out parameter alone.
  AXSettingsCallbackAction next = 7;
  EXPECT_TRUE(
      publishing->didUpdateActionSettingValue(Value(1), "x", action, actionSettings, &next).ok());
  EXPECT_EQ(next, 7u);
  EXPECT_TRUE(publishing->validateSettings(actionSettings, action).ok());

  auto tasks = publishing->tasksForAction(action, {"/tmp/a.jpg"});
  ASSERT_THAT(tasks, IsOk());
  AXFileHandlingPluginTaskPtr task = tasks->front();
  EXPECT_TRUE(task->action()->isEqualToPluginAction(*action));
  EXPECT_EQ(task->files(), std::vector<std::string>{"/tmp/a.jpg"});

  // Written on the plug-in's worker thread and read on the test's, hence atomic.
  std::atomic<unsigned long> reported{0};
  auto result = publishing->startPublishingTask(
      task,
      [&](const AXPluginTaskPtr& t, unsigned long done, unsigned long total, const std::string&) {
        EXPECT_EQ(t, task);
        EXPECT_EQ(total, 1u);
        reported = done;
      });
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(reported.load(), 1u);
  EXPECT_EQ((*result)->message(), "ok");
}

// Each unequal action differs from the first in one field only, so a comparison that ignored
// either the identifier or the name would fail here.
TEST(HostInterface, ActionsCompareByIdentifierAndName) {
  AXPluginAction a("Publish to Orvanta");
  a.setIdentifier("OVAXPlugin.publishToOrvantaAction");
  AXPluginAction same("Publish to Orvanta");
  same.setIdentifier("OVAXPlugin.publishToOrvantaAction");
  AXPluginAction otherId("Publish to Orvanta");
  otherId.setIdentifier("other");
  AXPluginAction otherName("Publish");
  otherName.setIdentifier("OVAXPlugin.publishToOrvantaAction");
  EXPECT_TRUE(a.isEqualToPluginAction(same));
  EXPECT_FALSE(a.isEqualToPluginAction(otherId));
  EXPECT_FALSE(a.isEqualToPluginAction(otherName));
}

}  // namespace
