#include "orvanta/foundation/core/TQThreading.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/concurrency/ObjectMonitor.h"
#include "orvanta/platform/concurrency/OperationQueue.h"

namespace OrvantaCore {

using OrvantaPlatform::DispatchQueue;

namespace {

OrvantaPlatform::OperationQueue& notificationQueue() {
  // Built once on first use and never deleted, so posts can still be queued while the process
  // exits.
  static auto* queue = [] {
    auto* q = new OrvantaPlatform::OperationQueue();
    q->setMaxConcurrentOperationCount(3);
    return q;
  }();
  return *queue;
}

}  // namespace

void TQThreading::mainQueueSync(const Block& block) {
  // Waiting on the main queue from the main thread would deadlock, so the block runs directly.
  if (DispatchQueue::isMainThread()) {
    block();
    return;
  }
  DispatchQueue::main()->sync(block);
}

void TQThreading::mainQueueAsync(Block block) {
  if (DispatchQueue::isMainThread()) {
    block();
    return;
  }
  DispatchQueue::main()->async(std::move(block));
}

void TQThreading::synchronized(const void* object, const Block& closure) {
  // The guard releases the monitor also when closure throws.
  OrvantaPlatform::ObjectMonitorLock lock(object);
  closure();
}

void TQThreading::postNotification(OrvantaPlatform::Notification notification) {
  notificationQueue().addOperation([notification = std::move(notification)] {
    OrvantaPlatform::NotificationCenter::defaultCenter().post(notification);
  });
}

void TQThreading::postNotification(std::string name, std::shared_ptr<const void> object,
                                   std::optional<OrvantaPlatform::Map> userInfo) {
  // The captures own the name, object and user info until the post has run; absent user info is
  // posted as an empty map.
  notificationQueue().addOperation(
      [name = std::move(name), object = std::move(object), userInfo = std::move(userInfo)] {
        OrvantaPlatform::NotificationCenter::defaultCenter().post(
            OrvantaPlatform::Notification{name, object, userInfo.value_or(OrvantaPlatform::Map{})});
      });
}

bool TQThreading::delay(float seconds, Block block) {
  // 2^63 is exact in single precision; every float below it converts.
  constexpr float kLimit = 9223372036854775808.0f;
  const float nanoseconds = seconds * 1e9f;
  // For example, 1e10 seconds gives 1e19 nanoseconds, above 2^63, and is refused. The lower bound
  // is inclusive because -2^63 itself fits. Checking first matters, since converting a float out
  // of range to an integer is undefined.
  if (!std::isfinite(nanoseconds) || nanoseconds >= kLimit || nanoseconds < -kLimit) {
    return false;
  }
  DispatchQueue::global(DispatchQueue::QoS::Default)
      ->asyncAfter(std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)),
                   std::move(block));
  return true;
}

}  // namespace OrvantaCore
