#pragma once

// How a host loads a plug-in bundle. The bundle's Info.plist names its
// principal class P under "NSPrincipalClass" and its library under
// "CFBundleExecutable" (beside Info.plist); the library exports the C
// functions P + "Create" and P + "Destroy". The host creates one object on its
// thread, calls it through the AX protocols and releases it with Destroy.

#include <cstddef>
#include <string>
#include <string_view>

#include "orvanta/plugin/host/AXPluginProtocols.h"

namespace AmbrelPlugins {

// Bumped when the protocols or AXPluginHostInfo change.
inline constexpr unsigned AXPluginInterfaceVersion = 3;

}  // namespace AmbrelPlugins

// Marks a bundle's entry points for export from a library built with hidden
// visibility.
#define AX_PLUGIN_EXPORT __attribute__((visibility("default")))

extern "C" {

using AXPluginMainThreadFunction = void (*)(void* arg);

// Takes one of the plug-in's console lines (its diagnostics: UTF-8 text of
// `size` bytes, without a line end), on any of the plug-in's threads, also
// after the plug-in was destroyed.
using AXPluginConsoleFunction = void (*)(void* context, const char* text, size_t size);

struct AXPluginHostInfo {
  unsigned interfaceVersion;  // AXPluginInterfaceVersion of the host
  const char* hostName;       // may be null
  const char* bundlePath;     // the plug-in bundle's folder; may be null
  // Has the host's main thread, which runs the host's run loop, call fn(arg)
  // soon, after the calls asked for before; it queues the call and returns.
  // The plug-in calls it from any thread, until Destroy returns, to have its
  // main queue serviced there. Null when the host's main thread runs nothing
  // for the plug-in.
  void (*performOnMainThread)(void* context, AXPluginMainThreadFunction fn, void* arg);
  void* mainThreadContext;  // performOnMainThread's context
  // Where the plug-in's console lines go; null: to standard output. The
  // context is handed back with every line and must live as long as the
  // process.
  AXPluginConsoleFunction console;
  void* consoleContext;
};

using AXPluginCreateFunction = AmbrelPlugins::AXPluginBase* (*)(const AXPluginHostInfo* host);
using AXPluginDestroyFunction = void (*)(AmbrelPlugins::AXPluginBase* plugin);

// The entry points of this bundle, whose principal class is OVAXPlugin. Create
// returns nullptr when the host's interface version does not match.
AX_PLUGIN_EXPORT AmbrelPlugins::AXPluginBase* OVAXPluginCreate(const AXPluginHostInfo* host);
AX_PLUGIN_EXPORT void OVAXPluginDestroy(AmbrelPlugins::AXPluginBase* plugin);
}

namespace AmbrelPlugins {

inline std::string AXPluginCreateSymbol(std::string_view principalClass) {
  return std::string(principalClass) + "Create";
}
inline std::string AXPluginDestroySymbol(std::string_view principalClass) {
  return std::string(principalClass) + "Destroy";
}

}  // namespace AmbrelPlugins
