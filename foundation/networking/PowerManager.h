#pragma once

#include <memory>

#include "orvanta/foundation/networking/RunnableConditions.h"
#include "orvanta/platform/system/PowerMonitor.h"

namespace OrvantaNetworking {

struct PowerState {
  ChargingState state = ChargingState::unknown;
  // A fraction from 0 to 1.
  double level = 0;
};

// The machine's power situation as the network-operation manager reads it.
class PowerManager {
 public:
  virtual ~PowerManager() = default;
  virtual PowerState powerState() const = 0;
  virtual bool isLowPowerModeEnabled() const = 0;
};

// A PowerManager over a platform power monitor: the machine's own
// (OrvantaPlatform::SystemPowerMonitor) or a fake.
class PlatformPowerManager final : public PowerManager {
 public:
  explicit PlatformPowerManager(std::shared_ptr<const OrvantaPlatform::PowerMonitor> monitor);

  PowerState powerState() const override;
  bool isLowPowerModeEnabled() const override;

 private:
  std::shared_ptr<const OrvantaPlatform::PowerMonitor> monitor_;
};

}  // namespace OrvantaNetworking
