#pragma once

#include <memory>

#include "orvanta/plugin/host/AXPluginEntry.h"

namespace OrvantaAmbrelPlugin {

class OVAXPlugin;

// What the host holds: one reference to the plug-in object. Tasks that the
// object started hold their own and may end after the host's release.
class OVAXPluginHandle final : public AmbrelPlugins::AXPluginBase {
 public:
  // The object the bundle's Create entry point returns; nullptr when the
  // host's interface version does not match or the object cannot be made.
  static AmbrelPlugins::AXPluginBase* create(const AXPluginHostInfo* host);

  explicit OVAXPluginHandle(std::shared_ptr<OVAXPlugin> plugin);
  ~OVAXPluginHandle() override;

  AmbrelPlugins::AXPublishingPlugin* asPublishingPlugin() override;
  AmbrelPlugins::AXSettings* asSettings() override;

 private:
  std::shared_ptr<OVAXPlugin> plugin_;
};

}  // namespace OrvantaAmbrelPlugin
