#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/plugin/host/AXPluginAction.h"
#include "orvanta/plugin/host/AXPluginTask.h"
#include "orvanta/plugin/host/AXProcessSettings.h"
#include "orvanta/plugin/host/AXSettingsElements.h"

namespace AmbrelPlugins {

using OrvantaPlatform::Result;

class AXPublishingPlugin;
class AXSettings;

// The base of a plug-in's principal object. The host calls it on its own
// thread and asks it which protocols it answers.
class AXPluginBase {
 public:
  virtual ~AXPluginBase() = default;

  // nullptr when the plug-in does not adopt the protocol.
  virtual AXPublishingPlugin* asPublishingPlugin() { return nullptr; }
  virtual AXSettings* asSettings() { return nullptr; }

 protected:
  AXPluginBase() = default;
};

// The plug-in's page in the host's settings window.
class AXSettings {
 public:
  virtual ~AXSettings() = default;

  // settingsWithError:
  virtual Result<std::vector<AXSettingsElementsGroupPtr>> settings() = 0;
  // didUpdateValue:forSetting:error:callback:
  virtual Result<void> didUpdateValue(const OrvantaPlatform::Value& value,
                                      const std::string& settingIdentifier,
                                      const AXSettingsCallback& callback) = 0;
  // handleEvent:forSettingsItem:error:callback:
  virtual Result<void> handleEvent(AXSettingsEvent event, const AXSettingsItemPtr& item,
                                   const AXSettingsCallback& callback) = 0;
};

// Turning the host's files into tasks for an action.
class AXFileHandling {
 public:
  virtual ~AXFileHandling() = default;

  // tasksForAction:forFiles:error:
  virtual Result<std::vector<AXFileHandlingPluginTaskPtr>> tasksForAction(
      const AXPluginActionPtr& action, const std::vector<std::string>& filePaths) = 0;
};

// How the host renders variants for an action. Optional: the defaults stand
// for a plug-in that does not answer, and the host then uses its own choice.
class AXVariantProcessing {
 public:
  virtual ~AXVariantProcessing() = default;

  // processingSettingsForAction:error:
  virtual Result<AXProcessSettings> processingSettingsForAction(const AXPluginActionPtr&) {
    return AXProcessSettings{};
  }
  // processingSettingsVisibilityForAction:
  virtual unsigned long processingSettingsVisibilityForAction(const AXPluginActionPtr&) {
    return AXProcessSettingsVisibilityAll;
  }
};

// Settings shown with one action. Optional, as above.
class AXActionSettings {
 public:
  virtual ~AXActionSettings() = default;

  // settingsForAction:settings:error:
  virtual Result<std::vector<AXSettingsElementPtr>> settingsForAction(
      const AXPluginActionPtr&, const OrvantaPlatform::Map& /*settings*/) {
    return std::vector<AXSettingsElementPtr>{};
  }
  // didUpdateValue:forSetting:action:settings:callbackAction:error:
  // callbackAction, when given, receives what the host should do next.
  virtual Result<void> didUpdateActionSettingValue(const OrvantaPlatform::Value& /*value*/,
                                                   const std::string& /*settingIdentifier*/,
                                                   const AXPluginActionPtr&,
                                                   OrvantaPlatform::Map& /*settings*/,
                                                   AXSettingsCallbackAction* /*callbackAction*/) {
    return {};
  }
  // validateSettings:forAction:error:
  virtual Result<void> validateSettings(const OrvantaPlatform::Map& /*settings*/,
                                        const AXPluginActionPtr&) {
    return {};
  }
};

// Reports a task's progress: files done of the total, with a message. May be
// called on a worker thread while the host's call waits.
using AXPublishingProgress = std::function<void(const AXPluginTaskPtr& task, unsigned long done,
                                                unsigned long total, const std::string& message)>;

// A plug-in that publishes the host's rendered files.
class AXPublishingPlugin : public AXFileHandling,
                           public AXVariantProcessing,
                           public AXActionSettings {
 public:
  // publishingActionsFileCount:error:
  virtual Result<std::vector<AXPluginActionPtr>> publishingActionsFileCount(
      unsigned long fileCount) = 0;
  // startPublishingTask:error:progress: blocks until the task has ended.
  virtual Result<std::shared_ptr<AXPluginActionPublishResult>> startPublishingTask(
      const AXFileHandlingPluginTaskPtr& task, const AXPublishingProgress& progress) = 0;
};

}  // namespace AmbrelPlugins
