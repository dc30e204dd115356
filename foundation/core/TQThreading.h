#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/system/NotificationCenter.h"

namespace OrvantaCore {

// Small helpers for the main queue, per-object locks, delays and
// notifications posted from a background queue.
class TQThreading {
 public:
  using Block = std::function<void()>;

  TQThreading() = delete;

  // Runs block on the main thread and returns after it: at once when the
  // caller is on the main thread, else through the main queue (which the
  // main thread must be draining).
  static void mainQueueSync(const Block& block);
  // On the main thread, runs block before returning; elsewhere queues it on
  // the main queue and returns at once.
  static void mainQueueAsync(Block block);
  // Runs closure holding object's recursive monitor: the same thread may
  // enter it again for the same object.
  static void synchronized(const void* object, const Block& closure);
  // Posts on the default notification centre from the notification queue
  // (at most three posts run at once, in no set order).
  static void postNotification(OrvantaPlatform::Notification notification);
  static void postNotification(std::string name, std::shared_ptr<const void> object = {},
                               std::optional<OrvantaPlatform::Map> userInfo = {});
  // Runs block once on the default global queue after seconds (converted to
  // whole nanoseconds in single precision, cut toward zero). A delay that is
  // not finite or whose nanoseconds do not fit 64 bits is refused: false,
  // and block never runs.
  static bool delay(float seconds, Block block);
};

}  // namespace OrvantaCore
