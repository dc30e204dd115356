#pragma once

#include <array>
#include <vector>

namespace OrvantaNetworking {

enum class NetworkType { wifi, cellular, none };
enum class NetworkHealth { good, bad };
enum class ChargingState { unknown, charging, discharging, full };
enum class RunnableConditionsChange { power, network };

inline constexpr std::array<NetworkType, 3> kAllNetworkTypes = {
    NetworkType::wifi, NetworkType::cellular, NetworkType::none};
inline constexpr std::array<NetworkHealth, 2> kAllNetworkHealth = {NetworkHealth::good,
                                                                   NetworkHealth::bad};
inline constexpr std::array<ChargingState, 4> kAllChargingStates = {
    ChargingState::unknown, ChargingState::charging, ChargingState::discharging,
    ChargingState::full};
inline constexpr std::array<RunnableConditionsChange, 2> kAllRunnableConditionsChanges = {
    RunnableConditionsChange::power, RunnableConditionsChange::network};

// When an operation may start: connection kinds, network health, low-power
// mode, charging states and the lowest battery level (a fraction of 1).
struct RunnableConditions {
  std::vector<NetworkType> allowedNetworkTypes;
  std::vector<NetworkHealth> allowedNetworkHealth;
  bool allowedOnLowPowerMode = false;
  std::vector<ChargingState> allowedChargingStates;
  double minimumBatteryThreshold = 0.0;

  RunnableConditions(std::vector<NetworkType> types, std::vector<NetworkHealth> health,
                     bool lowPowerModeAllowed, std::vector<ChargingState> chargingStates,
                     double minimumBatteryThreshold);

  // The process-wide default: Wi-Fi and cellular (not without a connection),
  // both health values, low-power mode, every charging state, any battery
  // level. Each read returns a copy; a write changes what later reads see.
  static RunnableConditions alwaysRun();
  static void setAlwaysRun(RunnableConditions conditions);
};

}  // namespace OrvantaNetworking
