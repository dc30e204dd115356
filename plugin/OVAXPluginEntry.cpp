// The bundle's C entry points: the only symbols the loadable library exports
// (OrvantaAmbrelPlugin.map). Everything else lives in the OrvantaAmbrelPlugin
// static library, which the tests link directly.

#include "orvanta/plugin/OVAXPluginHandle.h"
#include "orvanta/plugin/host/AXPluginEntry.h"

extern "C" AmbrelPlugins::AXPluginBase* OVAXPluginCreate(const AXPluginHostInfo* host) {
  return OrvantaAmbrelPlugin::OVAXPluginHandle::create(host);
}

extern "C" void OVAXPluginDestroy(AmbrelPlugins::AXPluginBase* plugin) {
  delete plugin;
}
