// A plug-in bundle that tells whether its host services its main queue, its
// own copy of the platform layer's: asked for its publishing actions, it
// hops to the main queue synchronously from a worker thread and posts
// notices from the main queue, and names its actions after what came back.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/foundation/core/TQThreading.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/concurrency/Thread.h"
#include "orvanta/platform/system/NotificationCenter.h"
#include "orvanta/plugin/OVMainQueueBridge.h"
#include "orvanta/plugin/host/AXPluginEntry.h"

namespace {

using namespace AmbrelPlugins;
using OrvantaCore::TQThreading;
using OrvantaPlatform::DispatchQueue;
using OrvantaPlatform::DispatchSemaphore;
using OrvantaPlatform::NotificationCenter;
using OrvantaPlatform::Result;

// Each notice is counted up to this total, so a partial delivery shows in the action's name, as in
// "40 of 100".
constexpr int kNotices = 100;
// Applies to each wait on its own: a host that never services the queue costs 20 seconds for the
// hop and 20 more for the notices.
constexpr std::chrono::seconds kWait{20};
constexpr const char* kNotice = "MainQueueProbeNotice";

// Shared with a worker that may outlive the wait.
struct Outcome {
  DispatchSemaphore done;
  std::atomic<bool> onMain{false};
  // Read after the wait even when it timed out, while notices may still be arriving, hence atomic.
  std::atomic<int> delivered{0};
};

std::string syncHop() {
  auto outcome = std::make_shared<Outcome>();
  auto worker = OrvantaPlatform::startThread([outcome] {
    // Capturing by reference works because the synchronous call keeps this closure, with its share
    // of outcome, in place until the block has run.
    TQThreading::mainQueueSync([&] { outcome->onMain = DispatchQueue::isMainThread(); });
    outcome->done.signal();
  });
  if (!worker) return "sync hop: no thread";
  // Detached rather than joined: if the main queue is never serviced, a join would block for ever
  // and the wait below could not time out.
  worker->detach();
  if (!outcome->done.waitFor(kWait)) return "sync hop: no return";
  return outcome->onMain ? "sync hop: returned from the main queue" : "sync hop: ran elsewhere";
}

std::string notices() {
  auto outcome = std::make_shared<Outcome>();
  auto& center = NotificationCenter::defaultCenter();
  // Registered before the worker starts, so that no notice is posted unobserved. The increment
  // returns the new count, so just the 100th delivery signals.
  auto token = center.addObserver(kNotice, nullptr, nullptr, [outcome](const auto&) {
    if (++outcome->delivered == kNotices) outcome->done.signal();
  });
  auto worker = OrvantaPlatform::startThread([] {
    for (int i = 0; i < kNotices; ++i)
      TQThreading::mainQueueAsync([] { NotificationCenter::defaultCenter().post(kNotice); });
  });
  if (!worker) return "notices: no thread";
  // The worker only queues the posts and does not wait for them to run, so joining it does not
  // depend on the main queue.
  worker->join();
  // The result is not checked because the count tells the same: a timeout reports however many
  // notices had arrived by then.
  outcome->done.waitFor(kWait);
  center.removeObserver(token);
  return "notices: " + std::to_string(outcome->delivered.load()) + " of " +
         std::to_string(kNotices) + " delivered";
}

AXPluginActionPtr action(std::string name) {
  auto made = std::make_shared<AXPluginAction>(std::move(name));
  made->setIdentifier("probe");
  return made;
}

class MainQueueProbe final : public AXPluginBase, public AXPublishingPlugin {
 public:
  AXPublishingPlugin* asPublishingPlugin() override { return this; }

  Result<std::vector<AXPluginActionPtr>> publishingActionsFileCount(unsigned long) override {
    // A braced list is evaluated from left to right, so the hop has returned or timed out before
    // the notices start. Each call runs both tests again.
    return std::vector<AXPluginActionPtr>{action(syncHop()), action(notices())};
  }
  Result<std::vector<AXFileHandlingPluginTaskPtr>> tasksForAction(
      const AXPluginActionPtr&, const std::vector<std::string>&) override {
    return std::vector<AXFileHandlingPluginTaskPtr>{};
  }
  Result<std::shared_ptr<AXPluginActionPublishResult>> startPublishingTask(
      const AXFileHandlingPluginTaskPtr&, const AXPublishingProgress&) override {
    return std::make_shared<AXPluginActionPublishResult>("", "");
  }
};

}  // namespace

extern "C" AX_PLUGIN_EXPORT AXPluginBase* MainQueueProbeCreate(const AXPluginHostInfo* host) {
  if (!host || host->interfaceVersion != AXPluginInterfaceVersion) return nullptr;
  // Connected before the plug-in is handed out, so that no action can hop to the main queue ahead
  // of the bridge.
  OrvantaAmbrelPlugin::OVMainQueueBridge::connect(*host);
  return new MainQueueProbe();
}

extern "C" AX_PLUGIN_EXPORT void MainQueueProbeDestroy(AXPluginBase* plugin) {
  // Frees what MainQueueProbeCreate allocated, within the same module, and before the bridge is
  // disconnected.
  delete plugin;
  OrvantaAmbrelPlugin::OVMainQueueBridge::disconnect();
}
