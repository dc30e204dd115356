// The bundle's C entry points.

#include <exception>
#include <memory>
#include <utility>

#include "platform/system/Bundle.h"
#include "plugin/OVAXPlugin.h"
#include "plugin/host/AXPluginEntry.h"

namespace OrvantaAmbrelPlugin {
namespace {

// What the host holds: one reference to the plug-in object. Tasks that the
// object started hold their own and may end after the host's release.
class OVAXPluginHandle final : public AmbrelPlugins::AXPluginBase {
 public:
  explicit OVAXPluginHandle(std::shared_ptr<OVAXPlugin> plugin) : plugin_(std::move(plugin)) {}
  AmbrelPlugins::AXPublishingPlugin* asPublishingPlugin() override {
    return plugin_->asPublishingPlugin();
  }
  AmbrelPlugins::AXSettings* asSettings() override { return plugin_->asSettings(); }

 private:
  std::shared_ptr<OVAXPlugin> plugin_;
};

}  // namespace
}  // namespace OrvantaAmbrelPlugin

extern "C" AmbrelPlugins::AXPluginBase* OVAXPluginCreate(const AXPluginHostInfo* host) {
  if (!host || host->interfaceVersion != AmbrelPlugins::AXPluginInterfaceVersion) return nullptr;
  try {
    OrvantaAmbrelPlugin::OVAXPlugin::Options options;
    if (host->bundlePath && *host->bundlePath)
      options.bundle = OrvantaPlatform::Bundle::atPath(host->bundlePath);
    return new OrvantaAmbrelPlugin::OVAXPluginHandle(
        OrvantaAmbrelPlugin::OVAXPlugin::make(std::move(options)));
  } catch (const std::exception&) {
    return nullptr;
  }
}

extern "C" void OVAXPluginDestroy(AmbrelPlugins::AXPluginBase* plugin) {
  delete plugin;
}
