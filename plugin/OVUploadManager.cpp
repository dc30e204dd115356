#include "plugin/OVUploadManager.h"

#include "foundation/core/TQNetworking.h"
#include "plugin/OVAXPlugin.h"
#include "plugin/OVAXPluginError.h"

namespace OrvantaAmbrelPlugin {

using AmbrelPlugins::AXPluginActionPublishResult;

OVUploadManager::OVUploadManager() = default;

// Only the start checks so far; the upload itself is not built yet.
OrvantaPlatform::Result<std::shared_ptr<AXPluginActionPublishResult>>
OVUploadManager::startPublishingTask(const std::shared_ptr<OVAXPlugin>& /*plugin*/,
                                     const AmbrelPlugins::AXFileHandlingPluginTaskPtr& task,
                                     const AmbrelPlugins::AXPublishingProgress& /*progress*/) {
  if (!OrvantaCore::TQNetworking::token())
    return OVAXPluginError(OVAXPluginError::Case::notLoggedIn).toError();
  if (!task || !task->action() || !task->action()->isEqualToPluginAction(*OVAXPlugin::publishAction()))
    return OVAXPluginError(OVAXPluginError::Case::invalidAction).toError();
  if (!task->files() || task->files()->empty())
    return OVAXPluginError(OVAXPluginError::Case::invalidTaskFiles).toError();
  return OrvantaPlatform::makeError("OrvantaAmbrelPlugin.OVUploadManager", 0,
                                    "Publishing is not available in this build.");
}

}  // namespace OrvantaAmbrelPlugin
