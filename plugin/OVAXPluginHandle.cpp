#include "orvanta/plugin/OVAXPluginHandle.h"

#include <chrono>
#include <exception>
#include <utility>

#include "orvanta/platform/system/Bundle.h"
#include "orvanta/plugin/OVAXPlugin.h"
#include "orvanta/plugin/OVConsole.h"
#include "orvanta/plugin/OVMainQueueBridge.h"

namespace OrvantaAmbrelPlugin {

namespace {

// How long unloading waits for the usage events in flight.
constexpr std::chrono::seconds kAnalyticsUnloadWait{2};

}  // namespace

AmbrelPlugins::AXPluginBase* OVAXPluginHandle::create(const AXPluginHostInfo* host) {
  if (!host || host->interfaceVersion != AmbrelPlugins::AXPluginInterfaceVersion) return nullptr;
  OVMainQueueBridge::connect(*host);
  setConsole(host->console, host->consoleContext);
  try {
    OVAXPlugin::Options options;
    if (host->bundlePath && *host->bundlePath)
      options.bundle = OrvantaPlatform::Bundle::atPath(host->bundlePath);
    return new OVAXPluginHandle(OVAXPlugin::make(std::move(options)));
  } catch (const std::exception&) {
    OVMainQueueBridge::disconnect();
    return nullptr;
  }
}

OVAXPluginHandle::OVAXPluginHandle(std::shared_ptr<OVAXPlugin> plugin)
    : plugin_(std::move(plugin)) {}

// A host may end the process right after unloading, and its main-thread
// hook may go with the object.
OVAXPluginHandle::~OVAXPluginHandle() {
  plugin_->finishAnalytics(kAnalyticsUnloadWait);
  OVMainQueueBridge::disconnect();
}

AmbrelPlugins::AXPublishingPlugin* OVAXPluginHandle::asPublishingPlugin() {
  return plugin_->asPublishingPlugin();
}

AmbrelPlugins::AXSettings* OVAXPluginHandle::asSettings() {
  return plugin_->asSettings();
}

}  // namespace OrvantaAmbrelPlugin
