#include "orvanta/foundation/networking/NetworkManager.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <unordered_set>
#include <utility>

#include "orvanta/foundation/core/Logger.h"

namespace OrvantaNetworking {

using OrvantaCore::NetworkLogging;
using OrvantaPlatform::DispatchQueue;
using OrvantaPlatform::Notification;
using OrvantaPlatform::NotificationCenter;
using OrvantaPlatform::Operation;
using OrvantaPlatform::Value;

namespace {

// Written by makeReprocessUserInfo and read by reprocessWaitingOperations; both ends must use the
// same keys, or the notification is ignored.
constexpr const char* kChangeTypeKey = "changeType";
constexpr const char* kIdentifierKey = "identifier";
constexpr const char* kChangedValuesKey = "changedValues";

// Enum values travel as integers, which enumCase later uses as indexes, so the enumerators must be
// numbered in the order of the kAll arrays: a value that casts to 2 comes back as cases[2].
template <class E>
OrvantaPlatform::Map makeReprocessUserInfo(RunnableConditionsChange change,
                                           const std::string& identifier,
                                           const std::vector<E>& values) {
  OrvantaPlatform::Array positions;
  for (E value : values) positions.emplace_back(static_cast<int>(value));
  return {{kChangeTypeKey, static_cast<int>(change)},
          {kIdentifierKey, identifier},
          {kChangedValuesKey, std::move(positions)}};
}

// The case at an integer's position, or nothing when the value is not one.
template <class E, std::size_t N>
std::optional<E> enumCase(const Value& value, const std::array<E, N>& cases) {
  auto position = value.asInteger();
  // The range is checked while the number is still signed, since -1 cast to size_t would become a
  // huge index. With N = 3, positions 0 to 2 pass, and -1 and 3 give nothing.
  if (!position || *position < 0 || *position >= static_cast<std::int64_t>(N)) return std::nullopt;
  return cases[static_cast<std::size_t>(*position)];
}

// Every entry as a case, or nothing when one is not.
template <class E, std::size_t N>
std::optional<std::vector<E>> enumCases(const Value* value, const std::array<E, N>& cases) {
  // A missing or non-array value gives nothing, whereas an empty array gives an empty list, which
  // is valid and later allows no value at all.
  if (!value || !value->asArray()) return std::nullopt;
  std::vector<E> out;
  for (const auto& entry : *value->asArray()) {
    auto e = enumCase(entry, cases);
    if (!e) return std::nullopt;
    out.push_back(*e);
  }
  return out;
}

template <class T>
bool contains(const std::vector<T>& list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Without a tag, any info() matches. A tag that is present but empty matches only operations whose
// info() is empty too, and kinds are not converted: the integer 1 does not equal the text "1".
bool matchesKind(NetworkOperation& op, const std::set<std::string>& kinds,
                 const std::optional<AnyHashable>& tag) {
  return kinds.count(op.identifier()) && (!tag || op.info() == *tag);
}

// Finishes cancelled operations that no queue will start, off the barrier
// queue: start() sees the cancellation and finishes at once.
void finishCancelled(std::vector<OrvantaPlatform::OperationPtr> operations) {
  if (operations.empty()) return;
  // The block copies the shared pointers, which keeps the operations alive after they have left
  // the waiting list. Code set off by start() may query the manager, and on the barrier queue that
  // query would block on itself.
  DispatchQueue::global(DispatchQueue::QoS::UserInitiated)->async([operations] {
    for (const auto& op : operations) op->start();
  });
}

}  // namespace

// The overload fixes the change type to suit the element type, so the reader decodes the positions
// against the matching array.
OrvantaPlatform::Map reprocessUserInfo(const std::string& identifier,
                                       const std::vector<NetworkType>& networkTypes) {
  return makeReprocessUserInfo(RunnableConditionsChange::network, identifier, networkTypes);
}

OrvantaPlatform::Map reprocessUserInfo(const std::string& identifier,
                                       const std::vector<ChargingState>& chargingStates) {
  return makeReprocessUserInfo(RunnableConditionsChange::power, identifier, chargingStates);
}

bool isRunnable(const RunnableConditions& conditions, const PowerManager& power,
                NetworkHealth health, NetworkType type) {
  // Written so that a NaN fails each comparison.
  if (!(conditions.minimumBatteryThreshold <= 1.0)) return false;
  const double level = power.powerState().level;
  // With a threshold of 0.2, a level of 0.2 passes and 0.19 fails; a level of 1.2 fails under
  // every threshold.
  if (!(level >= conditions.minimumBatteryThreshold && level <= 1.0)) return false;
  // An empty list of allowed values matches nothing, so here and in the next two checks it keeps
  // the operation waiting.
  if (!contains(conditions.allowedChargingStates, power.powerState().state)) return false;
  if (!contains(conditions.allowedNetworkHealth, health)) return false;
  if (!contains(conditions.allowedNetworkTypes, type)) return false;
  return conditions.allowedOnLowPowerMode || !power.isLowPowerModeEnabled();
}

std::shared_ptr<NetworkManager> NetworkManager::make(
    std::shared_ptr<OrvantaPlatform::Reachability> reachability,
    std::shared_ptr<PowerManager> powerManager) {
  // Registration is a second step because weak_from_this() is still empty inside the constructor.
  // The constructor is private, which is why std::make_shared cannot be used here.
  std::shared_ptr<NetworkManager> manager(
      new NetworkManager(std::move(reachability), std::move(powerManager)));
  manager->registerObservers();
  return manager;
}

NetworkManager::NetworkManager(std::shared_ptr<OrvantaPlatform::Reachability> reachability,
                               std::shared_ptr<PowerManager> powerManager)
    : reachability_(std::move(reachability)),
      powerManager_(std::move(powerManager)),
      operationQueue_(std::make_shared<OrvantaPlatform::OperationQueue>("Orvanta Network Manager")),
      barrier_(DispatchQueue::makeSerial("Network Manager barrier queue")) {
  operationQueue_->setQualityOfService(DispatchQueue::QoS::UserInitiated);
  operationQueue_->setMaxConcurrentOperationCount(4);
}

NetworkManager::~NetworkManager() {
  // A callback that fires during destruction finds its weak pointer expired and leaves the manager
  // alone.
  for (const auto& token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
}

void NetworkManager::registerObservers() {
  auto& center = NotificationCenter::defaultCenter();
  std::weak_ptr<NetworkManager> weak = weak_from_this();
  // The callback must capture the manager weakly: a strong reference held by the notification
  // center would keep it alive, and the destructor that removes these tokens would never run. The
  // locked pointer keeps the manager alive while the handler works.
  auto observe = [&](const char* name, void (NetworkManager::*handler)(const Notification&)) {
    observers_.push_back(center.addObserver(name, nullptr, nullptr,
                                            [weak, handler](const Notification& notification) {
                                              if (auto self = weak.lock())
                                                ((*self).*handler)(notification);
                                            }));
  };
  observe(OrvantaPlatform::kReachabilityChangedNotification,
          &NetworkManager::reachabilityDidChange);
  observe(NotificationName::networkManagerReprocessWaitingOperations,
          &NetworkManager::reprocessWaitingOperations);
  observe(NotificationName::powerLevelDidChange, &NetworkManager::powerStateDidChange);
  observe(NotificationName::powerStateDidChange, &NetworkManager::powerStateDidChange);
}

NetworkType NetworkManager::networkType() const {
  switch (reachability_->connection()) {
    case OrvantaPlatform::NetworkConnection::none:
    case OrvantaPlatform::NetworkConnection::unavailable:
      return NetworkType::none;
    case OrvantaPlatform::NetworkConnection::wifi:
    case OrvantaPlatform::NetworkConnection::wired:
      return NetworkType::wifi;
    case OrvantaPlatform::NetworkConnection::cellular:
      return NetworkType::cellular;
  }
  // Reached only for a value outside the listed cases, which then counts as no connection.
  return NetworkType::none;
}

void NetworkManager::add(const NetworkOperationPtr& network) {
  // Both pointers lead to the same object: the NetworkOperation side gives its kind and
  // conditions, the Operation side is started, cancelled and observed.
  auto operation = std::dynamic_pointer_cast<Operation>(network);
  if (!operation) {
    assert(!"a network operation must be an Operation");
    OrvantaCore::log().error(NetworkLogging::networkManager, "Refused %@: it is not an operation.",
                             network->identifier());
    return;
  }
  // This only logs. A threshold of 20, say, is still accepted into the list, but isRunnable
  // refuses it in each pass until the operation is cancelled or its threshold is lowered. The
  // comparison is negated so that NaN is reported as well.
  if (!(network->allowedConditions().minimumBatteryThreshold <= 1.0))
    OrvantaCore::log().error(NetworkLogging::networkManager,
                             "%@ asks for a battery level above 1 and will not run.",
                             network->identifier());
  // The observer is attached before the operation can reach the list or the queue, so a later
  // finish or cancellation is not missed.
  watchForFinish(operation);
  std::weak_ptr<NetworkManager> weak = weak_from_this();
  barrier_->async([weak, network, operation] {
    auto self = weak.lock();
    if (!self) return;
    self->waitingOperations_.push_back({network, operation});
    // This queues the pass behind the current block, so the pass already sees the new entry.
    self->processWaitingOperations();
    OrvantaCore::log().debug(NetworkLogging::networkManager, "Queued %@.", network->identifier());
  });
}

void NetworkManager::add(const std::vector<NetworkOperationPtr>& operations) {
  // Each operation gets its own block and its own pass: of three operations, the first may start
  // before the third is listed.
  for (const auto& op : operations) add(op);
}

// One observer per hand-over: a finish (the did-change of "isFinished" while
// finished) is reported once, after which the observer removes itself; a
// cancellation asks for a pass, which finishes a cancelled waiting operation.
void NetworkManager::watchForFinish(const OrvantaPlatform::OperationPtr& operation) {
  // Shared with the observer because the callback needs its own token, which exists only once
  // addObserver has returned. The fields are atomic since state changes may be reported from
  // different threads. Adding an operation again creates a new Watch.
  struct Watch {
    std::atomic<bool> reported{false};
    std::atomic<Operation::ObserverToken> token{0};
  };
  auto watch = std::make_shared<Watch>();
  std::weak_ptr<NetworkManager> weak = weak_from_this();
  watch->token = operation->addObserver(
      [weak, watch](Operation& op, const std::string& key, Operation::Change change) {
        if (change != Operation::Change::Did || watch->reported) return;
        if (key == Operation::kIsCancelled) {
          if (auto self = weak.lock()) self->processWaitingOperations();
          return;
        }
        if (key != Operation::kIsFinished || !op.isFinished()) return;
        // Two threads can both get past the earlier check of reported; the exchange lets just one
        // of them go on to report the finish.
        if (watch->reported.exchange(true)) return;
        op.removeObserver(watch->token);
        if (auto self = weak.lock()) self->operationDidFinish(op);
      });
}

void NetworkManager::cancel(const std::string& operationsWith,
                            const std::optional<AnyHashable>& matching) {
  // The kind and tag are captured by value because the test runs later on the barrier queue, when
  // the caller's arguments may be gone.
  cancelOperations([kinds = std::set<std::string>{operationsWith}, matching](NetworkOperation& op) {
    return matchesKind(op, kinds, matching);
  });
}

void NetworkManager::cancel(const std::string& operationsWith, const Filter& filterBy) {
  cancelOperations([operationsWith, filterBy](NetworkOperation& op) {
    // An empty filter selects nothing; calling it unchecked would throw std::bad_function_call.
    return op.identifier() == operationsWith && filterBy && filterBy(op);
  });
}

// The tests run user code (filters, cancel()), which may itself query the
// manager in place; the waiting list stays whole until it is replaced.
void NetworkManager::cancelOperations(std::function<bool(NetworkOperation&)> test) {
  std::weak_ptr<NetworkManager> weak = weak_from_this();
  barrier_->async([weak, test = std::move(test)] {
    auto self = weak.lock();
    if (!self) return;
    // Operations already handed over are only cancelled, since their queue sees them through. The
    // waiting ones below have no queue to finish them and need the extra steps.
    for (const auto& op : self->operationQueue_->operations())
      if (auto network = std::dynamic_pointer_cast<NetworkOperation>(op); network && test(*network))
        op->cancel();
    std::vector<OrvantaPlatform::OperationPtr> dropped;
    for (const auto& waiting : std::vector<Waiting>(self->waitingOperations_)) {
      if (!test(*waiting.network)) continue;
      waiting.operation->cancel();
      dropped.push_back(waiting.operation);
    }
    // Each cancel() above made the observer request a pass. That pass runs after this block and no
    // longer finds these entries, so it does not finish them a second time.
    self->removeWaiting(dropped);
    finishCancelled(std::move(dropped));
  });
}

void NetworkManager::cancel(const NetworkOperationPtr& operation) {
  std::weak_ptr<NetworkManager> weak = weak_from_this();
  barrier_->async([weak, operation] {
    auto self = weak.lock();
    if (!self) return;
    auto op = std::dynamic_pointer_cast<Operation>(operation);
    if (!op) return;
    op->cancel();
    const bool waiting =
        std::any_of(self->waitingOperations_.begin(), self->waitingOperations_.end(),
                    [&](const Waiting& w) { return w.operation == op; });
    // The cancellation above applies wherever the operation is; only a waiting one must also be
    // taken off the list and finished here.
    if (!waiting) return;
    self->removeWaiting({op});
    finishCancelled({op});
  });
}

void NetworkManager::removeWaiting(const std::vector<OrvantaPlatform::OperationPtr>& operations) {
  if (operations.empty()) return;
  // Entries are matched by address, not by kind or tag. The raw pointers stay valid because the
  // argument owns the operations, and the remaining entries keep their order, which is the order
  // of hand-over.
  std::unordered_set<const Operation*> gone;
  for (const auto& op : operations) gone.insert(op.get());
  std::erase_if(waitingOperations_,
                [&](const Waiting& waiting) { return gone.count(waiting.operation.get()) > 0; });
}

std::vector<NetworkManager::NetworkOperationPtr> NetworkManager::operations(
    const std::set<std::string>& with, const std::optional<AnyHashable>& matching) const {
  std::vector<NetworkOperationPtr> out;
  // A query from a block on the barrier queue itself would deadlock; the
  // queue asserts in debug builds and runs the block in place otherwise.
  barrier_->sync([&] {
    for (const auto& op : operationQueue_->operations())
      if (auto network = std::dynamic_pointer_cast<NetworkOperation>(op);
          network && matchesKind(*network, with, matching))
        out.push_back(std::move(network));
    for (const auto& waiting : waitingOperations_)
      if (matchesKind(*waiting.network, with, matching)) out.push_back(waiting.network);
  });
  return out;
}

std::vector<NetworkManager::NetworkOperationPtr> NetworkManager::operations(
    const std::string& with, const std::optional<AnyHashable>& matching) const {
  return operations(std::set<std::string>{with}, matching);
}

void NetworkManager::processWaitingOperations() {
  std::weak_ptr<NetworkManager> weak = weak_from_this();
  barrier_->async([weak] {
    if (auto self = weak.lock()) self->runPass();
  });
}

void NetworkManager::runPass() {
  // Health and connection are read once, so the whole pass judges by the same values, while
  // isRunnable reads the power state anew for each operation. networkHealth_ is constantly good,
  // so an operation that does not allow good keeps waiting.
  const NetworkHealth health = networkHealth_;
  const NetworkType type = networkType();
  // Judged on a copy: allowedConditions() is the operation's code and may
  // query the manager in place.
  std::vector<Waiting> runnable;
  std::vector<OrvantaPlatform::OperationPtr> cancelled;
  for (const auto& waiting : std::vector<Waiting>(waitingOperations_)) {
    // Cancellation is tested before the conditions, so a cancelled operation is finished even with
    // no connection or a low battery.
    if (waiting.operation->isCancelled())
      cancelled.push_back(waiting.operation);
    else if (isRunnable(waiting.network->allowedConditions(), *powerManager_, health, type))
      runnable.push_back(waiting);
  }
  std::vector<OrvantaPlatform::OperationPtr> handOver;
  for (const auto& waiting : runnable) handOver.push_back(waiting.operation);
  removeWaiting(cancelled);
  // Without this removal the next pass would hand the same operations over again. Removal and
  // hand-over share one barrier block, so a query from another thread cannot fall between them and
  // miss an operation.
  removeWaiting(handOver);
  finishCancelled(std::move(cancelled));
  if (runnable.empty()) return;

  for (const auto& waiting : runnable) {
    OrvantaCore::log().debug(NetworkLogging::networkManager, "Running %@.",
                             waiting.network->identifier());
    // Queued to the main queue before the hand-over, so the start notice comes ahead of the finish
    // notice even for a very short operation. The operation itself may already be running when
    // observers hear of it.
    postFromMain(NotificationName::networkOperationWillStart, waiting.network);
  }
  // Conditions are not judged again after this point. If six operations are runnable, all six are
  // handed over and at most four run at once; the others stay in the queue even if the connection
  // drops meanwhile.
  operationQueue_->addOperations(handOver, false);
}

void NetworkManager::operationDidFinish(Operation& operation) {
  // The notice needs an owning pointer, which shared_from_this() supplies from the observer's
  // reference. Waiting operations that were cancelled also come through here, so a finish notice
  // can arrive without a start notice.
  auto network = std::dynamic_pointer_cast<NetworkOperation>(operation.shared_from_this());
  if (!network) return;
  OrvantaCore::log().debug(NetworkLogging::networkManager, "Finished %@.", network->identifier());
  postFromMain(NotificationName::networkOperationDidFinish, network);
  processWaitingOperations();
}

// The queued notice holds what it posts, not the manager: a main queue that
// runs late (or never) must not keep a released manager alive. It is posted
// with the manager as its object while the manager lives, else with none.
void NetworkManager::postFromMain(const char* name, const NetworkOperationPtr& operation) {
  Notification notification{name, nullptr, {}, {}};
  notification.userObjects[NetworkManagerNotificationOperationKey] = operation;
  DispatchQueue::main()->async(
      [weak = weak_from_this(), notification = std::move(notification)]() mutable {
        notification.object = weak.lock();
        NotificationCenter::defaultCenter().post(notification);
      });
}

void NetworkManager::powerStateDidChange(const Notification&) {
  // The lock covers reading, comparing and storing, so two notices cannot compare against the same
  // old state. The pass itself is only queued while it is held.
  std::lock_guard lock(powerMutex_);
  const ChargingState current = powerManager_->powerState().state;
  // The first notice, a new charging state or a higher level asks for a pass. From 0.50 to 0.55
  // does, from 0.50 to 0.45 does not, as a lower level cannot meet a minimum that the higher one
  // missed.
  if (!previousPowerState_ || current != previousPowerState_->state ||
      powerManager_->powerState().level - previousPowerState_->level > 0)
    processWaitingOperations();
  // Stored even when no pass was requested, so the next comparison uses the latest level: after
  // 0.50 and 0.45, a rise to 0.47 counts.
  previousPowerState_ = powerManager_->powerState();
}

void NetworkManager::reachabilityDidChange(const Notification&) {
  processWaitingOperations();
}

void NetworkManager::reprocessWaitingOperations(const Notification& notification) {
  const auto& info = notification.userInfo;
  const Value* changeValue = info.find(kChangeTypeKey);
  auto change = changeValue ? enumCase(*changeValue, kAllRunnableConditionsChanges) : std::nullopt;
  const Value* identifier = info.find(kIdentifierKey);
  // Everything is decoded before anything is changed; a malformed notification leaves the
  // conditions as they are and requests no pass.
  if (!change || !identifier || !identifier->asString()) return;
  const Value* values = info.find(kChangedValuesKey);
  std::vector<NetworkType> networkTypes;
  std::vector<ChargingState> chargingStates;
  if (*change == RunnableConditionsChange::network) {
    auto types = enumCases(values, kAllNetworkTypes);
    if (!types) return;
    networkTypes = std::move(*types);
  } else {
    auto states = enumCases(values, kAllChargingStates);
    if (!states) return;
    chargingStates = std::move(*states);
  }
  // The update is queued before the pass on the same serial queue, so the pass judges by the new
  // conditions.
  updateWaitingOperations(*change, *identifier->asString(), std::move(networkTypes),
                          std::move(chargingStates));
  processWaitingOperations();
}

void NetworkManager::updateWaitingOperations(RunnableConditionsChange change,
                                             std::string identifier,
                                             std::vector<NetworkType> networkTypes,
                                             std::vector<ChargingState> chargingStates) {
  std::weak_ptr<NetworkManager> weak = weak_from_this();
  barrier_->async([weak, change, identifier = std::move(identifier),
                   networkTypes = std::move(networkTypes),
                   chargingStates = std::move(chargingStates)] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& waiting : self->waitingOperations_) {
      if (waiting.network->identifier() != identifier) continue;
      // Works on a copy and replaces one list, leaving the other conditions as they were. The new
      // values are not merged: wifi updated with cellular allows cellular only. Operations already
      // handed over are not touched.
      auto conditions = waiting.network->allowedConditions();
      if (change == RunnableConditionsChange::network)
        conditions.allowedNetworkTypes = networkTypes;
      else
        conditions.allowedChargingStates = chargingStates;
      waiting.network->setAllowedConditions(std::move(conditions));
    }
  });
}

}  // namespace OrvantaNetworking
