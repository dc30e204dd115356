/*
 * Builds run conditions and keeps one default set for the whole process, which callers copy out or
 * replace as a whole under its mutex.
 */
#include "orvanta/foundation/networking/RunnableConditions.h"

#include <mutex>
#include <utility>

namespace OrvantaNetworking {

namespace {

// Guarded: a plain shared static written and read from several threads would
// be a data race.
struct AlwaysRun {
  std::mutex m;
  // The values follow the constructor's parameter order: types, health, low-power flag, charging
  // states, threshold. NetworkType::none is left out, so the default does not admit a missing
  // connection.
  RunnableConditions value{{NetworkType::wifi, NetworkType::cellular},
                           {NetworkHealth::good, NetworkHealth::bad},
                           true,
                           {ChargingState::unknown, ChargingState::charging,
                            ChargingState::discharging, ChargingState::full},
                           0.0};
};

AlwaysRun& alwaysRunStorage() {
  // Built on first use, which the language makes thread-safe, so even another static's initializer
  // can ask for the default.
  static AlwaysRun storage;
  return storage;
}

}  // namespace

RunnableConditions::RunnableConditions(std::vector<NetworkType> types,
                                       std::vector<NetworkHealth> health, bool lowPowerModeAllowed,
                                       std::vector<ChargingState> chargingStates,
                                       double minimumBatteryThreshold)
    : allowedNetworkTypes(std::move(types)),
      allowedNetworkHealth(std::move(health)),
      allowedOnLowPowerMode(lowPowerModeAllowed),
      allowedChargingStates(std::move(chargingStates)),
      minimumBatteryThreshold(minimumBatteryThreshold) {}

RunnableConditions RunnableConditions::alwaysRun() {
  auto& s = alwaysRunStorage();
  std::lock_guard lock(s.m);
  // The copy is made before the lock is released, so a concurrent write cannot tear it.
  return s.value;
}

void RunnableConditions::setAlwaysRun(RunnableConditions conditions) {
  auto& s = alwaysRunStorage();
  std::lock_guard lock(s.m);
  s.value = std::move(conditions);
}

}  // namespace OrvantaNetworking
