#pragma once

// Shared pieces of the plug-in's tests: isolated process state, a running
// emulator, and the plug-in object wired to both.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/api/TQAPIManager.h"
#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/foundation/core/TQSystemUtils.h"
#include "orvanta/platform/storage/Keychain.h"
#include "orvanta/platform/storage/UserDefaults.h"
#include "orvanta/platform/system/Bundle.h"
#include "orvanta/plugin/OVAXPlugin.h"
#include "orvanta/plugin/OVAnalytics.h"
#include "orvanta/plugin/OVUserManager.h"
#include "orvanta/sdk/OAuthCredential.h"
#include "orvanta/testing/RoutedEmulator.h"
#include "orvanta/testing/TestSupport.h"

namespace OrvantaAmbrelPluginTest {

using namespace std::chrono_literals;

using OrvantaTesting::eventually;
using OrvantaTesting::ScopedEnv;
using OrvantaTesting::TempDir;

// Temporary XDG folders, an in-memory keychain, a known main bundle
// identifier and a blank identity: nothing reaches the user's own files.
class IsolatedProcessState {
 public:
  IsolatedProcessState()
      : config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
        data_("XDG_DATA_HOME", (dir_.path() / "data").string()) {
    OrvantaPlatform::Keychain::setBackend(OrvantaPlatform::Keychain::makeInMemory());
    OrvantaCore::TQSystemUtils::setMainBundleIdentifier("com.example.Host");
    reset();
  }
  ~IsolatedProcessState() {
    reset();
    OrvantaPlatform::Keychain::setBackend(OrvantaPlatform::Keychain::makeInMemory());
  }
  const std::filesystem::path& root() const { return dir_.path(); }

  static void reset() {
    OrvantaCore::TQNetworking::setAuthUserRefTag(std::nullopt);
    OrvantaCore::TQNetworking::setBundleInfo(std::nullopt);
    OrvantaSDK::setClientCredential(nullptr);
  }

 private:
  TempDir dir_;
  ScopedEnv config_;
  ScopedEnv data_;
};

// Callbacks of the settings page as the host receives them.
class CallbackLog {
 public:
  struct Entry {
    AmbrelPlugins::AXSettingsCallbackAction action;
    std::thread::id thread;
  };

  AmbrelPlugins::AXSettingsCallback callback() {
    return [this](AmbrelPlugins::AXSettingsCallbackAction action, const OrvantaPlatform::Value&) {
      std::lock_guard lock(m_);
      entries_.push_back({action, std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(m_);
    return entries_;
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return entries_.size() >= n; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

// An emulator that the process routes to, an API manager and analytics of
// the test's own made after that, and a plug-in object over them.
class PluginEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plug-in object installs the client credential from the
    // environment; the user manager alone needs it installed.
    ASSERT_TRUE(emulator_.route());
    emulator_.addUser("alice", "secret1");
    emulator_.addUser("bob", "pw2", std::string("123456"));
    apiManager_ = OrvantaAPI::TQAPIManager::make();
    analytics_ =
        OrvantaAmbrelPlugin::OVAnalytics::make(OrvantaAmbrelPlugin::OVAnalytics::makeTracker());
  }

  void TearDown() override {
    if (plugin_ && plugin_->startupFetch()) {
      EXPECT_TRUE(plugin_->startupFetch()->waitFor(15s));
    }
    plugin_.reset();
    analytics_.reset();
    apiManager_.reset();
  }

  OrvantaAmbrelPlugin::OVAXPlugin::Options options() {
    OrvantaAmbrelPlugin::OVAXPlugin::Options o;
    // The built bundle, as the host names it when it creates the plug-in.
    o.bundle = OrvantaPlatform::Bundle::atPath(ORVANTA_PLUGIN_BUNDLE);
    o.apiManager = apiManager_;
    o.analytics = analytics_;
    o.openURL = [](const std::string&) { return true; };
    return o;
  }

  OrvantaAmbrelPlugin::OVAXPlugin& makePlugin() { return makePlugin(options()); }
  OrvantaAmbrelPlugin::OVAXPlugin& makePlugin(OrvantaAmbrelPlugin::OVAXPlugin::Options o) {
    plugin_ = OrvantaAmbrelPlugin::OVAXPlugin::make(std::move(o));
    return *plugin_;
  }

  OrvantaAmbrelPlugin::OVUserManager userManager() const {
    return OrvantaAmbrelPlugin::OVUserManager(apiManager_, analytics_);
  }

  // Stores a token that the emulator accepts for the user.
  void storeTokenFor(const std::string& user) {
    auto [key, secret] = emulator_.issueAccessToken(user);
    OrvantaCore::TQNetworking::setToken(OrvantaSDK::OAuthCredential(key, secret));
  }

  std::optional<std::string> refTagOf(const std::string& user) const {
    const auto state = emulator_.state();
    const OrvantaPlatform::Value* users = state.get("users");
    if (!users || !users->asArray()) return std::nullopt;
    for (const auto& u : *users->asArray())
      if (u.getString("name") == user) return u.getString("refTag");
    return std::nullopt;
  }

  static std::optional<std::string> storedUsername() {
    return OrvantaPlatform::UserDefaults::standard()->string(
        OrvantaAmbrelPlugin::OVUserManager::kUsernameDefaultsKey);
  }

  // Declared first: the emulator outlives everything that talks to it.
  IsolatedProcessState state_;
  OrvantaTesting::RoutedEmulator emulator_;
  std::shared_ptr<OrvantaAPI::TQAPIManager> apiManager_;
  std::shared_ptr<OrvantaAmbrelPlugin::OVAnalytics> analytics_;
  std::shared_ptr<OrvantaAmbrelPlugin::OVAXPlugin> plugin_;
};

}  // namespace OrvantaAmbrelPluginTest
