#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/api/TQAPIManager.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/concurrency/TaskGroup.h"
#include "orvanta/platform/system/Bundle.h"
#include "orvanta/plugin/host/AXPluginProtocols.h"

namespace OrvantaAmbrelPlugin {

class OVAnalytics;
class OVUploadManager;
class OVUserManager;

// Which group the settings page shows.
enum class SettingsState { loggedOut, loggedIn, mfaPrompt };

// How an OVAXPlugin is set up; the defaults are the production ones.
struct OVAXPluginOptions {
  // Names the product in the user agent (its information dictionary) and
  // the settings group; by default the bundle holding this class.
  std::shared_ptr<const OrvantaPlatform::Bundle> bundle;
  // By default the shared API manager and analytics, taken on first need.
  std::shared_ptr<OrvantaAPI::TQAPIManagerProtocol> apiManager;
  std::shared_ptr<OVAnalytics> analytics;
  // How long the host's thread waits for a sign-in and for a publish.
  std::chrono::steady_clock::duration loginWait = std::chrono::seconds(60);
  std::chrono::steady_clock::duration publishWait = std::chrono::seconds(86400);
  // Opens the help article; by default in the user's browser.
  std::function<bool(const std::string& url)> openURL;
};

// The bundle's principal object: the one the host creates and calls, on its
// own thread. The sign-in and start-up tasks hold it and may outlive the
// host's reference; the state they share with the host's thread is guarded.
class OVAXPlugin final : public AmbrelPlugins::AXPluginBase,
                         public AmbrelPlugins::AXPublishingPlugin,
                         public AmbrelPlugins::AXSettings,
                         public std::enable_shared_from_this<OVAXPlugin> {
 public:
  using Options = OVAXPluginOptions;

  // Creates the object and runs the start-up: client credential, product
  // text, and, with a stored token, the signed-in state and a detached fetch
  // of the user.
  static std::shared_ptr<OVAXPlugin> make(Options options = {});
  ~OVAXPlugin() override;

  // The bundle that holds this class, found from the loaded library.
  static std::shared_ptr<const OrvantaPlatform::Bundle> bundle();
  // "Publish to Orvanta", made on first use and shared afterwards.
  static const AmbrelPlugins::AXPluginActionPtr& publishAction();
  static AmbrelPlugins::AXProcessSettings defaultProcessingSettings();
  // The help article: ORVANTA_HELP_URL, else the service's help page.
  static std::string helpURL();

  AmbrelPlugins::AXPublishingPlugin* asPublishingPlugin() override { return this; }
  AmbrelPlugins::AXSettings* asSettings() override { return this; }

  OrvantaPlatform::Result<std::vector<AmbrelPlugins::AXPluginActionPtr>> publishingActionsFileCount(
      unsigned long fileCount) override;
  OrvantaPlatform::Result<std::shared_ptr<AmbrelPlugins::AXPluginActionPublishResult>>
  startPublishingTask(const AmbrelPlugins::AXFileHandlingPluginTaskPtr& task,
                      const AmbrelPlugins::AXPublishingProgress& progress) override;
  OrvantaPlatform::Result<std::vector<AmbrelPlugins::AXFileHandlingPluginTaskPtr>> tasksForAction(
      const AmbrelPlugins::AXPluginActionPtr& action,
      const std::vector<std::string>& filePaths) override;
  OrvantaPlatform::Result<AmbrelPlugins::AXProcessSettings> processingSettingsForAction(
      const AmbrelPlugins::AXPluginActionPtr& action) override;
  unsigned long processingSettingsVisibilityForAction(
      const AmbrelPlugins::AXPluginActionPtr& action) override;
  OrvantaPlatform::Result<std::vector<AmbrelPlugins::AXSettingsElementPtr>> settingsForAction(
      const AmbrelPlugins::AXPluginActionPtr& action,
      const OrvantaPlatform::Map& settings) override;
  OrvantaPlatform::Result<void> didUpdateActionSettingValue(
      const OrvantaPlatform::Value& value, const std::string& settingIdentifier,
      const AmbrelPlugins::AXPluginActionPtr& action, OrvantaPlatform::Map& settings,
      AmbrelPlugins::AXSettingsCallbackAction* callbackAction) override;
  OrvantaPlatform::Result<void> validateSettings(
      const OrvantaPlatform::Map& settings,
      const AmbrelPlugins::AXPluginActionPtr& action) override;

  OrvantaPlatform::Result<std::vector<AmbrelPlugins::AXSettingsElementsGroupPtr>> settings()
      override;
  OrvantaPlatform::Result<void> didUpdateValue(
      const OrvantaPlatform::Value& value, const std::string& settingIdentifier,
      const AmbrelPlugins::AXSettingsCallback& callback) override;
  OrvantaPlatform::Result<void> handleEvent(
      AmbrelPlugins::AXSettingsEvent event, const AmbrelPlugins::AXSettingsItemPtr& item,
      const AmbrelPlugins::AXSettingsCallback& callback) override;

  SettingsState state() const;
  const std::shared_ptr<OVUserManager>& userManager() const { return userManager_; }
  const std::shared_ptr<OVUploadManager>& uploadManager() const { return uploadManager_; }
  const Options& options() const { return options_; }
  std::shared_ptr<OVAnalytics> analytics() const;
  // The host unloads the plug-in: waits up to `wait` for the usage events
  // sent so far to be delivered and the collector's answer recorded, so that
  // none goes out again with the next run. Makes no analytics object.
  void finishAnalytics(std::chrono::milliseconds wait) const;
  // The detached start-up fetch of the user, when a token was stored.
  const std::optional<OrvantaPlatform::TaskHandle<void>>& startupFetch() const {
    return startupFetch_;
  }

 private:
  explicit OVAXPlugin(Options options);
  void startUp();
  void setState(SettingsState state);

  OrvantaPlatform::Result<void> signIn(const AmbrelPlugins::AXSettingsCallback& callback);
  OrvantaPlatform::Result<void> logOut(const AmbrelPlugins::AXSettingsCallback& callback);
  OrvantaPlatform::Result<void> openHelp();

  Options options_;
  std::shared_ptr<OVUserManager> userManager_;
  std::shared_ptr<OVUploadManager> uploadManager_;
  std::optional<OrvantaPlatform::TaskHandle<void>> startupFetch_;

  // Written by the host's thread and by the tasks.
  mutable std::mutex mutex_;
  std::optional<std::string> usernameTextFieldValue_;
  std::optional<std::string> passwordTextFieldValue_;
  std::optional<std::string> mfaTextFieldValue_;
  SettingsState state_ = SettingsState::loggedOut;
};

}  // namespace OrvantaAmbrelPlugin
