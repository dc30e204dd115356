#include "orvanta/plugin/OVAXPlugin.h"

#include <cstddef>
#include <cstdlib>
#include <utility>

#include "orvanta/foundation/core/Logger.h"
#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/storage/FileIO.h"
#include "orvanta/platform/system/Workspace.h"
#include "orvanta/plugin/OVAXPluginError.h"
#include "orvanta/plugin/OVAnalytics.h"
#include "orvanta/plugin/OVConsole.h"
#include "orvanta/plugin/OVUploadManager.h"
#include "orvanta/plugin/OVUserIdentitySettingsProvider.h"
#include "orvanta/plugin/OVUserManager.h"
#include "orvanta/sdk/OAuthCredential.h"
#include "orvanta/sdk/OrvantaURLs.h"

namespace OrvantaAmbrelPlugin {

using namespace AmbrelPlugins;
using OrvantaCore::TQNetworking;
using OrvantaPlatform::Bundle;
using OrvantaPlatform::Result;
using OrvantaPlatform::Value;

namespace {

// The action's icon is read whole; a larger file is left out.
constexpr std::size_t kMaxIconBytes = 16 << 20;

// A variable that is set but empty counts as unset, so callers need only one check. The text is
// copied, so the result does not depend on the environment's own storage.
std::optional<std::string> environmentSetting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The client credential is a setting; nothing is built in.
void installClientCredential() {
  auto key = environmentSetting("ORVANTA_CONSUMER_KEY");
  auto secret = environmentSetting("ORVANTA_CONSUMER_SECRET");
  // Both halves are needed: a key without a secret installs nothing and ends in the logged message
  // below.
  if (key && secret) {
    OrvantaSDK::setClientCredential(
        std::make_shared<const OrvantaSDK::OAuthCredential>(std::move(*key), std::move(*secret)));
    return;
  }
  static constexpr const char* kMissing =
      "Orvanta: the client credential is not configured; set ORVANTA_CONSUMER_KEY and "
      "ORVANTA_CONSUMER_SECRET. Signing in and publishing will fail.";
  // Said once, through the system log, whose errors reach standard error
  // where there is no journal or where a command-line host asks for them.
  OrvantaCore::log().error(OrvantaCore::DefaultLogs::global, "%@", kMissing);
}

// Gives null both for a missing key and for a value that is not text. The caller gets a borrowed
// pointer, not a copy.
const std::string* infoString(const Bundle& bundle, std::string_view key) {
  const Value* value = bundle.objectForInfoDictionaryKey(key);
  return value ? value->asString() : nullptr;
}

// executable + "/" + short version + "-" + build, when all three are text.
void installBundleInfo(const Bundle* bundle) {
  if (!bundle) return;
  const std::string* executable = infoString(*bundle, "CFBundleExecutable");
  const std::string* build = infoString(*bundle, "CFBundleVersion");
  const std::string* version = infoString(*bundle, "CFBundleShortVersionString");
  // With executable "P", short version "2.1" and build "345" the text is "P/2.1-345". If one of
  // them is missing nothing is set, so a half-filled text never goes out.
  if (executable && build && version)
    TQNetworking::setBundleInfo(*executable + "/" + *version + "-" + *build);
}

// Lets callers pass on a callback without checking it first; an empty one is skipped.
void callBack(const AXSettingsCallback& callback, AXSettingsCallbackAction action) {
  if (callback) callback(action, Value());
}

// One press of the sign-in button: the task's outcome, read by the host's
// thread when its wait ends. Shared, so that a task finishing after the wait
// writes into live memory.
struct LoginAttempt {
  OrvantaPlatform::DispatchSemaphore done;
  std::mutex m;
  bool finished = false;
  bool failed = false;
  OrvantaPlatform::ErrorPtr cause;  // of a failure
};

}  // namespace

OVAXPlugin::OVAXPlugin(Options options) : options_(std::move(options)) {
  userManager_ = std::make_shared<OVUserManager>(options_.apiManager, options_.analytics);
  uploadManager_ = std::make_shared<OVUploadManager>(options_.apiManager, options_.analytics);
  // Only options left empty are filled in, so a caller can supply its own bundle or URL opener.
  if (!options_.bundle) options_.bundle = bundle();
  if (!options_.openURL) options_.openURL = &OrvantaPlatform::Workspace::openURL;
}

OVAXPlugin::~OVAXPlugin() = default;

// The start-up is a separate step because shared_from_this() works only once a shared_ptr owns the
// object, which is not yet so inside the constructor.
std::shared_ptr<OVAXPlugin> OVAXPlugin::make(Options options) {
  std::shared_ptr<OVAXPlugin> plugin(new OVAXPlugin(std::move(options)));
  plugin->startUp();
  return plugin;
}

void OVAXPlugin::startUp() {
  installClientCredential();
  installBundleInfo(options_.bundle.get());
  if (TQNetworking::token()) {
    std::shared_ptr<OVAXPlugin> self = shared_from_this();
    // The task's state outlives its run inside the handle kept here, so the
    // strong reference moves out of the capture and ends with the run.
    startupFetch_ = OrvantaPlatform::Task::detached([self]() mutable {
      const std::shared_ptr<OVAXPlugin> plugin = std::move(self);
      auto user = plugin->userManager_->fetchUser(false);
      if (!user.ok()) return;
      std::optional<std::string> tag = (*user)->refTag();
      TQNetworking::setAuthUserRefTag(tag);
      plugin->analytics()->setSubjectUserId(tag);
    });
  }
  // A keychain that cannot be read may hold a token unseen: the page offers
  // the sign-out, which then says what stays.
  if (TQNetworking::token() || OVUserManager::tokenUnreadable()) setState(SettingsState::loggedIn);
}

std::shared_ptr<const Bundle> OVAXPlugin::bundle() {
  static const std::shared_ptr<const Bundle> found = [] {
    // Only the address of this constant matters: it lies inside the loaded library, which lets the
    // lookup find the bundle around it. It must therefore stay in code linked into the plug-in
    // itself.
    static const char anchor = 0;
    return Bundle::containing(&anchor);
  }();
  return found;
}

const AXPluginActionPtr& OVAXPlugin::publishAction() {
  static const AXPluginActionPtr action = [] {
    auto a = std::make_shared<AXPluginAction>("Publish to Orvanta");
    auto holder = bundle();
    std::optional<std::string> identifier = holder ? holder->bundleIdentifier() : std::nullopt;
    a->setIdentifier(identifier.value_or("OVAXPlugin") + ".publishToOrvantaAction");
    if (auto icon =
            holder ? holder->pathForResource("OrvantaAmbrelPluginIcon", "icns") : std::nullopt) {
      auto bytes = OrvantaPlatform::readFileContents(*icon, kMaxIconBytes);
      if (bytes && !bytes->empty()) a->setImage(std::move(bytes).value());
    }
    return a;
  }();
  return action;
}

// JPEG is both the only format listed as supported and the one chosen, at quality 90 and original
// size. Each call builds a new map, so changes made by one caller do not reach the next.
AXProcessSettings OVAXPlugin::defaultProcessingSettings() {
  return {
      {AXSupportedFileFormatsKey, OrvantaPlatform::Array{Value(AXFileFormatJPEG)}},
      {AXProcessFileFormatKey, Value(AXFileFormatJPEG)},
      {AXProcessJpegQualityKey, Value(90)},
      {AXProcessIncludeAnnotationsKey, Value(true)},
      {AXProcessIncludeKeywordsMetadataKey, Value(1)},
      {AXProcessScaleMethodKey, Value(AXScaleMethodOriginalSize)},
      {AXProcessLongEdgeScaleKey, OrvantaPlatform::Map{{AXProcessFixedScaleKey, Value(100)}}},
  };
}

std::string OVAXPlugin::helpURL() {
  if (auto url = environmentSetting("ORVANTA_HELP_URL")) return *url;
  return "https://" + OrvantaSDK::OrvantaURLs::ORVANTA_HOST() + "/help";
}

std::shared_ptr<OVAnalytics> OVAXPlugin::analytics() const {
  return options_.analytics ? options_.analytics : OVAnalytics::shared();
}

void OVAXPlugin::finishAnalytics(std::chrono::milliseconds wait) const {
  // An injected analytics object is used first; otherwise only a shared one that already exists,
  // so unloading does not create one just to wait for it.
  auto used = options_.analytics ? options_.analytics : OVAnalytics::sharedIfMade();
  if (used) (void)used->finishSending(wait);
}

SettingsState OVAXPlugin::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void OVAXPlugin::setState(SettingsState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

// --- publishing ------------------------------------------------------------

Result<std::vector<AXPluginActionPtr>> OVAXPlugin::publishingActionsFileCount(
    unsigned long fileCount) {
  // With no files there is nothing to publish, so the list is empty rather than an error.
  if (fileCount == 0) return std::vector<AXPluginActionPtr>{};
  return std::vector<AXPluginActionPtr>{publishAction()};
}

Result<std::shared_ptr<AXPluginActionPublishResult>> OVAXPlugin::startPublishingTask(
    const AXFileHandlingPluginTaskPtr& task, const AXPublishingProgress& progress) {
  // Hands over shared ownership of this object along with the task.
  return OVUploadManager::startPublishingTask(shared_from_this(), task, progress);
}

Result<std::vector<AXFileHandlingPluginTaskPtr>> OVAXPlugin::tasksForAction(
    const AXPluginActionPtr& action, const std::vector<std::string>& filePaths) {
  // A null action is refused as well as a foreign one. All the paths then go into a single task,
  // not one task per file.
  if (!action || !action->isEqualToPluginAction(*publishAction()))
    return OVAXPluginError(OVAXPluginError::Case::invalidAction).toError();
  return std::vector<AXFileHandlingPluginTaskPtr>{
      std::make_shared<AXFileHandlingPluginTask>(action, filePaths)};
}

Result<AXProcessSettings> OVAXPlugin::processingSettingsForAction(const AXPluginActionPtr&) {
  return defaultProcessingSettings();
}

unsigned long OVAXPlugin::processingSettingsVisibilityForAction(const AXPluginActionPtr&) {
  return AXProcessSettingsVisibilityAll;
}

// The action has no settings of its own, which is why the two methods below accept whatever they
// are given.
Result<std::vector<AXSettingsElementPtr>> OVAXPlugin::settingsForAction(
    const AXPluginActionPtr&, const OrvantaPlatform::Map&) {
  return std::vector<AXSettingsElementPtr>{};
}

Result<void> OVAXPlugin::didUpdateActionSettingValue(const Value&, const std::string&,
                                                     const AXPluginActionPtr&,
                                                     OrvantaPlatform::Map&,
                                                     AXSettingsCallbackAction*) {
  return {};
}

Result<void> OVAXPlugin::validateSettings(const OrvantaPlatform::Map&, const AXPluginActionPtr&) {
  return {};
}

// --- settings page -----------------------------------------------------------

Result<std::vector<AXSettingsElementsGroupPtr>> OVAXPlugin::settings() {
  OVUserIdentitySettingsProvider provider(options_.bundle.get());
  // The state is read once and its lock released before the group is built. The signed-out group
  // also serves as the fallback after the switch.
  switch (state()) {
    case SettingsState::loggedIn:
      return std::vector<AXSettingsElementsGroupPtr>{provider.loggedInSettings()};
    case SettingsState::mfaPrompt:
      return std::vector<AXSettingsElementsGroupPtr>{provider.mfaSettings()};
    case SettingsState::loggedOut:
      break;
  }
  return std::vector<AXSettingsElementsGroupPtr>{provider.loggedOutSettings()};
}

Result<void> OVAXPlugin::didUpdateValue(const Value& value, const std::string& settingIdentifier,
                                        const AXSettingsCallback& callback) {
  auto item = settingsItemFromRawValue(settingIdentifier);
  // An unknown identifier is accepted without storing anything or calling back.
  if (!item) return {};
  std::optional<std::string> text;
  // A value that is not text leaves this empty and so clears the stored field, while an empty
  // string is stored as it is.
  if (const std::string* s = value.asString()) text = *s;
  {
    std::lock_guard lock(mutex_);
    switch (*item) {
      case SettingsItem::usernameTextField:
        usernameTextFieldValue_ = std::move(text);
        break;
      case SettingsItem::passwordTextField:
        passwordTextFieldValue_ = std::move(text);
        break;
      case SettingsItem::mfaTextField:
        mfaTextFieldValue_ = std::move(text);
        break;
      default:
        break;
    }
  }
  // Called after the lock is released: a callback that came straight back into settings() would
  // otherwise block on the same mutex.
  callBack(callback, AXSettingsCallbackActionValueUpdated);
  return {};
}

Result<void> OVAXPlugin::handleEvent(AXSettingsEvent event, const AXSettingsItemPtr& item,
                                     const AXSettingsCallback& callback) {
  const OVAXPluginError unsupported(OVAXPluginError::Case::unsupportedEvent);
  if (event != AXSettingsEventButtonPressed) return unsupported.toError();
  auto which = item ? settingsItemFromRawValue(item->identifier()) : std::nullopt;
  if (!which) return unsupported.toError();
  switch (*which) {
    case SettingsItem::loginButton:
      return signIn(callback);
    case SettingsItem::logoutButton:
      return logOut(callback);
    case SettingsItem::helpButton:
      return openHelp();
    // A known item that is not one of these buttons is accepted and does nothing.
    default:
      return {};
  }
}

Result<void> OVAXPlugin::signIn(const AXSettingsCallback& callback) {
  std::optional<std::string> username, password, code;
  {
    std::lock_guard lock(mutex_);
    username = usernameTextFieldValue_;
    password = passwordTextFieldValue_;
    code = mfaTextFieldValue_;
  }
  if (!username || !password) {
    consoleLine("Couldn't get value for username or password.");
    return OVAXPluginError(OVAXPluginError::Case::invalidLogin).toError();
  }

  auto attempt = std::make_shared<LoginAttempt>();
  std::shared_ptr<OVAXPlugin> self = shared_from_this();
  OrvantaPlatform::Task::detached([self, username = std::move(*username),
                                   password = std::move(*password), code = std::move(code),
                                   callback, attempt] {
    auto outcome = self->userManager_->login(username, password, code);
    bool failed = false;
    OrvantaPlatform::ErrorPtr cause;
    if (outcome.ok()) {
      self->setState(SettingsState::loggedIn);
      callBack(callback, AXSettingsCallbackActionReloadSettings);
      consoleLine("Login succeeded.");
    } else if (OrvantaPlatform::isError(outcome.error(), OVLoginError::oneTimePasswordRequired)) {
      self->setState(SettingsState::mfaPrompt);
      callBack(callback, AXSettingsCallbackActionReloadSettings);
      consoleLine("MFA code required.");
    } else {
      failed = true;
      cause = outcome.error();
      consoleLine("Login failed.");
    }
    {
      std::lock_guard lock(attempt->m);
      attempt->finished = true;
      attempt->failed = failed;
      attempt->cause = std::move(cause);
    }
    attempt->done.signal();
  });

  (void)attempt->done.waitFor(options_.loginWait);
  std::lock_guard lock(attempt->m);
  // Not finished in time counts as failed; a later outcome still reaches
  // the page through the callback.
  if (!attempt->finished || attempt->failed)
    return OVAXPluginError::invalidLogin(attempt->cause).toError();
  return {};
}

Result<void> OVAXPlugin::logOut(const AXSettingsCallback& callback) {
  auto outcome = userManager_->logout();
  // A token that could not be removed still signs the user in.
  const bool signedIn = !outcome.ok() && TQNetworking::token();
  {
    std::lock_guard lock(mutex_);
    // If logging out failed and a token remains, the page stays signed in and is not reloaded. The
    // typed fields are cleared either way, and the outcome goes back to the host unchanged.
    if (!signedIn) state_ = SettingsState::loggedOut;
    usernameTextFieldValue_.reset();
    passwordTextFieldValue_.reset();
    mfaTextFieldValue_.reset();
  }
  if (!signedIn) callBack(callback, AXSettingsCallbackActionReloadSettings);
  return outcome;
}

Result<void> OVAXPlugin::openHelp() {
  const std::string url = helpURL();
  // A page that does not open is only logged; the host still gets success.
  if (!options_.openURL(url))
    OrvantaCore::log().error(OrvantaCore::DefaultLogs::global, "Could not open the help page %@",
                             url);
  return {};
}

}  // namespace OrvantaAmbrelPlugin
