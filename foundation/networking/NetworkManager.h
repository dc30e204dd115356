#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvanta/foundation/networking/NetworkOperation.h"
#include "orvanta/foundation/networking/PowerManager.h"
#include "orvanta/foundation/networking/RunnableConditions.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/concurrency/Operation.h"
#include "orvanta/platform/concurrency/OperationQueue.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/system/NotificationCenter.h"
#include "orvanta/platform/system/Reachability.h"

namespace OrvantaNetworking {

// The notifications of the network-operation manager.
namespace NotificationName {
// Posted for each operation handed to the queue, and for each that finished.
inline constexpr const char* networkOperationWillStart = "ov_networkOperationWillStart";
inline constexpr const char* networkOperationDidFinish = "ov_networkOperationDidFinish";
// Observed: replaces the network types or charging states of the waiting
// operations of one kind (see reprocessUserInfo), then runs a pass.
inline constexpr const char* networkManagerReprocessWaitingOperations =
    "ov_networkManagerReprocessWaitingOperations";
// Observed; posted by whoever watches the machine's power.
inline constexpr const char* powerLevelDidChange = "ov_powerLevelDidChange";
inline constexpr const char* powerStateDidChange = "ov_powerStateDidChange";
inline constexpr const char* networkManagerOperationQueueEmptied =
    "ov_networkManagerOperationQueueEmptied";
}  // namespace NotificationName

// The entry of Notification::userObjects that holds the operation (a
// std::shared_ptr<NetworkOperation>) in the manager's two notices.
inline constexpr const char* NetworkManagerNotificationOperationKey =
    "ov_NetworkManagerNotificationOperationKey";

// The userInfo of "ov_networkManagerReprocessWaitingOperations": "changeType"
// (the RunnableConditionsChange's position), "identifier" (an operation kind)
// and "changedValues" (the positions of the new NetworkType or ChargingState
// values).
OrvantaPlatform::Map reprocessUserInfo(const std::string& identifier,
                                       const std::vector<NetworkType>& networkTypes);
OrvantaPlatform::Map reprocessUserInfo(const std::string& identifier,
                                       const std::vector<ChargingState>& chargingStates);

// Whether an operation with the conditions may start now, in this order: the
// battery threshold is at most 1; the level lies between the threshold and 1
// (both included); the charging state, the health and the connection kind
// are allowed; low-power mode is allowed or off.
bool isRunnable(const RunnableConditions& conditions, const PowerManager& power,
                NetworkHealth health, NetworkType type);

// Runs network operations on its own queue ("Orvanta Network Manager", at
// most 4 at a time), each only once its run conditions hold. An added
// operation waits; a processing pass moves those that may run to the queue.
// Passes run when an operation is added, finishes or is cancelled, when the
// connection changes ("reachabilityChanged"), when the power situation
// changes in a way that can make more operations runnable, and on request.
//
// The waiting list lives on a serial barrier queue: adding, cancelling and
// updating are asynchronous on it, queries synchronous. A query made from a
// block running on that queue asserts in debug builds and is answered in
// place otherwise. The manager's own notices are posted from the main queue.
//
// A cancelled waiting operation leaves the list and is finished as cancelled
// through its start() (no hooks, no main(), no "will start" notice), so its
// completion block runs and its dependents become ready. The manager learns
// of a finish from an observer of the operation's state, so the operation's
// completion block stays its owner's and may be set at any time.
//
// Keep the manager in a shared_ptr (make()); releasing it ends its
// registrations and releases the waiting operations without starting them.
// Its notices waiting on the main queue hold their operation, not the
// manager; one posted after the release has no object.
class NetworkManager : public std::enable_shared_from_this<NetworkManager> {
 public:
  using NetworkOperationPtr = std::shared_ptr<NetworkOperation>;
  using Filter = std::function<bool(NetworkOperation&)>;

  static std::shared_ptr<NetworkManager> make(
      std::shared_ptr<OrvantaPlatform::Reachability> reachability,
      std::shared_ptr<PowerManager> powerManager);
  ~NetworkManager();
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  const std::shared_ptr<OrvantaPlatform::Reachability>& reachability() const {
    return reachability_;
  }
  const std::shared_ptr<PowerManager>& powerManager() const { return powerManager_; }
  // The connection now: none without one (or when it cannot be found out),
  // wifi over Wi-Fi or a wired link, cellular over a mobile network.
  NetworkType networkType() const;

  // The operation must also be an OrvantaPlatform::Operation.
  void add(const NetworkOperationPtr& operation);
  void add(const std::vector<NetworkOperationPtr>& operations);

  // Cancel the queued and waiting operations of a kind (their identifier())
  // whose info() equals matching, when given, or that the filter accepts.
  void cancel(const std::string& operationsWith,
              const std::optional<AnyHashable>& matching = std::nullopt);
  void cancel(const std::string& operationsWith, const Filter& filterBy);
  // Only the operations that are a T.
  template <class T>
  void cancel(const std::string& operationsWith, const std::function<bool(T&)>& filterBy) {
    cancel(operationsWith, [filterBy](NetworkOperation& op) {
      auto* typed = dynamic_cast<T*>(&op);
      return typed && filterBy(*typed);
    });
  }
  void cancel(const NetworkOperationPtr& operation);

  // The queued operations of the kinds (in queue order), then the waiting
  // ones (in list order), whose info() equals matching when given.
  std::vector<NetworkOperationPtr> operations(
      const std::set<std::string>& with,
      const std::optional<AnyHashable>& matching = std::nullopt) const;
  std::vector<NetworkOperationPtr> operations(
      std::initializer_list<std::string> with,
      const std::optional<AnyHashable>& matching = std::nullopt) const {
    return operations(std::set<std::string>(with), matching);
  }
  std::vector<NetworkOperationPtr> operations(
      const std::string& with, const std::optional<AnyHashable>& matching = std::nullopt) const;
  template <class T>
  std::vector<std::shared_ptr<T>> operations(
      const std::string& with, const std::optional<AnyHashable>& matching = std::nullopt) const {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& op : operations(with, matching))
      if (auto typed = std::dynamic_pointer_cast<T>(op)) out.push_back(std::move(typed));
    return out;
  }

  // Schedules one processing pass.
  void processWaitingOperations();
  void reachabilityDidChange(const OrvantaPlatform::Notification& notification);
  void powerStateDidChange(const OrvantaPlatform::Notification& notification);
  void reprocessWaitingOperations(const OrvantaPlatform::Notification& notification);

 private:
  struct Waiting {
    NetworkOperationPtr network;
    OrvantaPlatform::OperationPtr operation;
  };

  NetworkManager(std::shared_ptr<OrvantaPlatform::Reachability> reachability,
                 std::shared_ptr<PowerManager> powerManager);
  void registerObservers();
  void watchForFinish(const OrvantaPlatform::OperationPtr& operation);
  void cancelOperations(std::function<bool(NetworkOperation&)> test);
  void updateWaitingOperations(RunnableConditionsChange change, std::string identifier,
                               std::vector<NetworkType> networkTypes,
                               std::vector<ChargingState> chargingStates);
  void runPass();
  // Only on barrier_.
  void removeWaiting(const std::vector<OrvantaPlatform::OperationPtr>& operations);
  void operationDidFinish(OrvantaPlatform::Operation& operation);
  void postFromMain(const char* name, const NetworkOperationPtr& operation);

  const std::shared_ptr<OrvantaPlatform::Reachability> reachability_;
  const std::shared_ptr<PowerManager> powerManager_;
  const NetworkHealth networkHealth_ = NetworkHealth::good;
  std::shared_ptr<OrvantaPlatform::OperationQueue> operationQueue_;
  OrvantaPlatform::DispatchQueuePtr barrier_;
  // Only on barrier_.
  std::vector<Waiting> waitingOperations_;
  // Power notices may come from several threads.
  std::mutex powerMutex_;
  std::optional<PowerState> previousPowerState_;
  std::vector<OrvantaPlatform::NotificationCenter::ObserverToken> observers_;
};

}  // namespace OrvantaNetworking
