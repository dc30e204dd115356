/*
 * Turns a bundle folder into a live plug-in object in one pass: read Info.plist, find the library,
 * load it, look up its two entry functions, call the create one. Each step returns its own error,
 * and a PluginBundle is built only once all have succeeded, so its users need not test for a
 * half-loaded one. The host info passed to create routes main-thread calls to MainRunLoop and
 * console text to the system log.
 */
#include "orvanta/tools/PluginBundle.h"

#include <dlfcn.h>

#include <list>
#include <mutex>
#include <string_view>
#include <system_error>

#include "orvanta/platform/system/Bundle.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/tools/MainRunLoop.h"

namespace AmbrelHost {

namespace fs = std::filesystem;
using OrvantaPlatform::ErrorPtr;

namespace {

// The code tells which step of load failed, from 1 (no bundle) to 6 (create returned null).
ErrorPtr loadError(long code, const std::string& message) {
  return OrvantaPlatform::makeError("AmbrelHost.PluginBundle", code, message);
}

// The name is joined to a folder path, where a slash could lead elsewhere: content / "/x/y.so" is
// just "/x/y.so".
bool plainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

const std::string* infoString(const OrvantaPlatform::Bundle& bundle, const char* key) {
  const OrvantaPlatform::Value* v = bundle.objectForInfoDictionaryKey(key);
  return v ? v->asString() : nullptr;
}

// A plug-in's console lines are its diagnostics, which a host keeps in its
// log, not its window: the system log, whose lines reach standard error only
// when asked for (--verbose). The context is the log's subsystem.
void consoleToLog(void* context, const char* text, size_t size) {
  OrvantaPlatform::SystemLog::write(*static_cast<const std::string*>(context), "Console",
                                    OrvantaPlatform::LogType::Info, std::string_view(text, size));
}

// The subsystem a plug-in's console lines are logged under; kept for the
// life of the process, as the plug-in's tasks may write after it is unloaded.
const std::string* consoleSubsystem(std::string name) {
  struct Names {
    std::mutex m;
    // A list, because growing it never moves earlier strings, whose addresses are already in use
    // as log contexts.
    std::list<std::string> list;
  };
  static auto* names = new Names();
  std::lock_guard lock(names->m);
  // Loading the same identifier again reuses its string, so repeated loads do not grow the list.
  for (const auto& n : names->list)
    if (n == name) return &n;
  return &names->list.emplace_back(std::move(name));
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
  // With ec, a path that cannot be examined counts as no file instead of throwing; the fallback is
  // tested the same way below.
  if (!fs::is_regular_file(library, ec)) library = content / *executable;
  if (!fs::is_regular_file(library, ec))
    return loadError(
        3, "The bundle at " + bundlePath.string() + " has no library " + *executable + ".");

  // RTLD_NOW makes unresolved functions fail here, with a message, rather than at their first
  // call. RTLD_LOCAL keeps this library's symbols from resolving those of libraries loaded later.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return loadError(4, "Cannot load " + library.string() + ": " + (why ? why : "unknown error"));
  }
  const std::string createName = AmbrelPlugins::AXPluginCreateSymbol(*principal);
  const std::string destroyName = AmbrelPlugins::AXPluginDestroySymbol(*principal);
  auto create = reinterpret_cast<AXPluginCreateFunction>(::dlsym(handle, createName.c_str()));
  auto destroy = reinterpret_cast<AXPluginDestroyFunction>(::dlsym(handle, destroyName.c_str()));
  // Both are required before create runs, as an object without its destroy function could not be
  // released.
  if (!create || !destroy)
    return loadError(
        5, library.string() + " does not export " + createName + " and " + destroyName + ".");

  const std::string bundleText = bundlePath.string();
  const std::string* subsystem = consoleSubsystem(bundle->bundleIdentifier().value_or(*principal));
  // Dropping const only fits the void* context: consoleToLog casts it back to a const string.
  AXPluginHostInfo info{
      AmbrelPlugins::AXPluginInterfaceVersion, hostName.c_str(), bundleText.c_str(),
      &MainRunLoop::performOnMainThread,       nullptr,          &consoleToLog,
      const_cast<std::string*>(subsystem)};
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
  // destroy_ points into the library, which must therefore still be loaded here.
  if (plugin_ && destroy_) destroy_(plugin_);
}

}  // namespace AmbrelHost
