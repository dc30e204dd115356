#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaPlatform {

struct Notification {
  std::string name;
  std::shared_ptr<const void> object;
  Map userInfo;
  // User-info entries that are objects (an operation, say) rather than
  // values, read back with std::any_cast.
  std::map<std::string, std::any> userObjects;
};

// Posts by name to observer blocks. A post calls each matching observer
// synchronously on the posting thread, or asynchronously on the observer's
// queue when it has one. Once removeObserver returns, the observer is not
// called again (it waits for calls running on other threads).
class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;
  struct Observer;
  using ObserverToken = std::shared_ptr<Observer>;

  static NotificationCenter& defaultCenter();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  void post(const Notification& notification);
  void post(std::string name, std::shared_ptr<const void> object = {}, Map userInfo = {});

  // An empty name observes every name; a null object every sender, otherwise
  // only posts whose object is that pointer (compared, never retained).
  ObserverToken addObserver(std::string name, const void* object, DispatchQueuePtr queue,
                            Block block);
  void removeObserver(const ObserverToken& token);

 private:
  std::mutex m_;
  std::vector<ObserverToken> observers_;
};

}  // namespace OrvantaPlatform
