#pragma once

#include <memory>

#include "platform/Result.h"
#include "plugin/host/AXPluginProtocols.h"

namespace OrvantaAmbrelPlugin {

class OVAXPlugin;

// Sends the host's rendered files to the service. This declaration is the
// seam the plug-in object calls through; the publishing road fills it in.
class OVUploadManager {
 public:
  OVUploadManager();

  // The body of the host's publishing call, on the host's thread: the start
  // checks, then the publish task, waited for up to the plug-in's publish
  // wait.
  static OrvantaPlatform::Result<std::shared_ptr<AmbrelPlugins::AXPluginActionPublishResult>>
  startPublishingTask(const std::shared_ptr<OVAXPlugin>& plugin,
                      const AmbrelPlugins::AXFileHandlingPluginTaskPtr& task,
                      const AmbrelPlugins::AXPublishingProgress& progress);
};

}  // namespace OrvantaAmbrelPlugin
