#include "orvanta/plugin/OVMainQueueBridge.h"

#include "orvanta/platform/concurrency/DispatchQueue.h"

namespace OrvantaAmbrelPlugin {

using OrvantaPlatform::DispatchQueue;

void OVMainQueueBridge::connect(const AXPluginHostInfo& host) {
  const auto perform = host.performOnMainThread;
  void* const context = host.mainThreadContext;
  if (!perform) {
    disconnect();
    return;
  }
  DispatchQueue::setMainQueueWakeup([perform, context] {
    perform(
        context, [](void*) { DispatchQueue::drainMain(); }, nullptr);
  });
}

void OVMainQueueBridge::disconnect() {
  DispatchQueue::setMainQueueWakeup(nullptr);
}

}  // namespace OrvantaAmbrelPlugin
