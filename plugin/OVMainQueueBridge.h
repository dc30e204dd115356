#pragma once

#include "orvanta/plugin/host/AXPluginEntry.h"

namespace OrvantaAmbrelPlugin {

// This library's main queue, serviced on the host's main thread: the
// library keeps its own copy of the platform layer, whose main queue no
// thread of the host runs by itself. Once connected, a block queued on it
// has the host's performOnMainThread drain the queue there.
class OVMainQueueBridge {
 public:
  OVMainQueueBridge() = delete;

  // Through the host's hook; without one (null) the main queue keeps its
  // blocks as before.
  static void connect(const AXPluginHostInfo& host);
  // Returns once no call of the host's hook is in progress.
  static void disconnect();
};

}  // namespace OrvantaAmbrelPlugin
