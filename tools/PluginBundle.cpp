#include "orvanta/tools/PluginBundle.h"

#include <dlfcn.h>

#include <system_error>

#include "orvanta/platform/system/Bundle.h"
#include "orvanta/tools/MainRunLoop.h"

namespace AmbrelHost {

namespace fs = std::filesystem;
using OrvantaPlatform::ErrorPtr;

namespace {

ErrorPtr loadError(long code, const std::string& message) {
  return OrvantaPlatform::makeError("AmbrelHost.PluginBundle", code, message);
}

bool plainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

const std::string* infoString(const OrvantaPlatform::Bundle& bundle, const char* key) {
  const OrvantaPlatform::Value* v = bundle.objectForInfoDictionaryKey(key);
  return v ? v->asString() : nullptr;
}

}  // namespace

OrvantaPlatform::Result<std::unique_ptr<PluginBundle>> PluginBundle::load(
    const fs::path& bundlePath, const std::string& hostName) {
  auto bundle = OrvantaPlatform::Bundle::atPath(bundlePath);
  if (!bundle) return loadError(1, "No plug-in bundle at " + bundlePath.string() + ".");
  const std::string* executable = infoString(*bundle, "CFBundleExecutable");
  const std::string* principal = infoString(*bundle, "NSPrincipalClass");
  if (!executable || !principal || !plainName(*executable) || principal->empty())
    return loadError(2, "The bundle at " + bundlePath.string() +
                            " does not name its library and principal class in Info.plist.");

  const fs::path content = bundle->resourcePath().parent_path();
  fs::path library = content / "Linux" / *executable;
  std::error_code ec;
  if (!fs::is_regular_file(library, ec)) library = content / *executable;
  if (!fs::is_regular_file(library, ec))
    return loadError(
        3, "The bundle at " + bundlePath.string() + " has no library " + *executable + ".");

  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return loadError(4, "Cannot load " + library.string() + ": " + (why ? why : "unknown error"));
  }
  const std::string createName = AmbrelPlugins::AXPluginCreateSymbol(*principal);
  const std::string destroyName = AmbrelPlugins::AXPluginDestroySymbol(*principal);
  auto create = reinterpret_cast<AXPluginCreateFunction>(::dlsym(handle, createName.c_str()));
  auto destroy = reinterpret_cast<AXPluginDestroyFunction>(::dlsym(handle, destroyName.c_str()));
  if (!create || !destroy)
    return loadError(
        5, library.string() + " does not export " + createName + " and " + destroyName + ".");

  const std::string bundleText = bundlePath.string();
  AXPluginHostInfo info{AmbrelPlugins::AXPluginInterfaceVersion, hostName.c_str(),
                        bundleText.c_str(), &MainRunLoop::performOnMainThread, nullptr};
  AmbrelPlugins::AXPluginBase* object = create(&info);
  if (!object) return loadError(6, "The plug-in " + *principal + " refused to start.");

  std::unique_ptr<PluginBundle> loaded(new PluginBundle());
  loaded->path_ = bundlePath;
  loaded->principalClass_ = *principal;
  loaded->library_ = handle;
  loaded->plugin_ = object;
  loaded->destroy_ = destroy;
  return loaded;
}

PluginBundle::~PluginBundle() {
  if (plugin_ && destroy_) destroy_(plugin_);
}

}  // namespace AmbrelHost
