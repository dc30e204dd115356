/*
 * Translates a platform power monitor's readings into the scheduler's own types, asking the
 * monitor anew on every call and caching nothing.
 */
#include "orvanta/foundation/networking/PowerManager.h"

#include <utility>

namespace OrvantaNetworking {

namespace {

ChargingState chargingState(OrvantaPlatform::BatteryState state) {
  switch (state) {
    case OrvantaPlatform::BatteryState::unknown:
      return ChargingState::unknown;
    case OrvantaPlatform::BatteryState::charging:
      return ChargingState::charging;
    case OrvantaPlatform::BatteryState::discharging:
      return ChargingState::discharging;
    case OrvantaPlatform::BatteryState::full:
      return ChargingState::full;
  }
  // Reached only by a value outside the four enumerators, which then counts as unknown.
  return ChargingState::unknown;
}

}  // namespace

PlatformPowerManager::PlatformPowerManager(
    std::shared_ptr<const OrvantaPlatform::PowerMonitor> monitor)
    : monitor_(std::move(monitor)) {}

PowerState PlatformPowerManager::powerState() const {
  // One reading supplies both fields, so charging state and level belong to the same moment.
  auto status = monitor_->batteryStatus();
  return {chargingState(status.state), status.level};
}

bool PlatformPowerManager::isLowPowerModeEnabled() const {
  return monitor_->isLowPowerModeEnabled();
}

}  // namespace OrvantaNetworking
