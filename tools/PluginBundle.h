#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "orvanta/platform/base/Result.h"
#include "orvanta/plugin/host/AXPluginEntry.h"

namespace AmbrelHost {

// A loaded plug-in bundle and the one principal object the host made of it.
// The plug-in's console lines go to the system log (see PluginBundle.cpp).
// Layout: <bundle>/Contents/Info.plist (or <bundle>/Info.plist) names the
// library (CFBundleExecutable), looked for in Contents/Linux/ and then beside
// Info.plist, and the principal class (NSPrincipalClass) whose Create and
// Destroy functions the library exports.
class PluginBundle {
 public:
  static OrvantaPlatform::Result<std::unique_ptr<PluginBundle>> load(
      const std::filesystem::path& bundlePath, const std::string& hostName);

  // Releases the principal object. The library stays loaded: tasks the
  // plug-in started may still be running its code.
  ~PluginBundle();
  PluginBundle(const PluginBundle&) = delete;
  PluginBundle& operator=(const PluginBundle&) = delete;

  AmbrelPlugins::AXPluginBase& plugin() const { return *plugin_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& principalClass() const { return principalClass_; }

 private:
  PluginBundle() = default;

  std::filesystem::path path_;
  std::string principalClass_;
  void* library_ = nullptr;
  AmbrelPlugins::AXPluginBase* plugin_ = nullptr;
  AXPluginDestroyFunction destroy_ = nullptr;
};

}  // namespace AmbrelHost
