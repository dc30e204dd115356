#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace OrvantaPlatform {

enum class BatteryState { unknown, charging, discharging, full };

struct BatteryStatus {
  BatteryState state = BatteryState::unknown;
  // A fraction from 0 to 1.
  double level = 0;
  bool operator==(const BatteryStatus&) const = default;
};

// The machine's battery and its low-power mode.
class PowerMonitor {
 public:
  virtual ~PowerMonitor() = default;
  // Read anew on every call.
  virtual BatteryStatus batteryStatus() const = 0;
  virtual bool isLowPowerModeEnabled() const = 0;
};

// The machine's own monitor.
//
// The battery comes from /sys/class/power_supply below root: the supplies of
// type "Battery" that power the system (not those of scope "Device", such as
// a mouse's) and are present. The level is their mean, from "capacity" (a
// percentage) or else "energy_now"/"energy_full" or "charge_now"/"charge_full",
// kept within 0 and 1. The state is charging when one charges, else
// discharging when one discharges, else full when every one is "Full" or
// "Not charging" (held on the charger), else unknown. Without a battery the
// machine runs on mains: full at level 1; a battery whose level cannot be
// read counts as level 1.
//
// Low-power mode is on when the system's power profile is "power-saver" (the
// power-profiles service on the system bus, asked at most once a second) or,
// without that service, when the firmware's platform profile
// (/sys/firmware/acpi/platform_profile) is "low-power"; off otherwise.
class SystemPowerMonitor final : public PowerMonitor {
 public:
  // askPowerProfileService false: only the files below root are read.
  explicit SystemPowerMonitor(std::filesystem::path root = "/", bool askPowerProfileService = true);
  ~SystemPowerMonitor() override;
  SystemPowerMonitor(const SystemPowerMonitor&) = delete;
  SystemPowerMonitor& operator=(const SystemPowerMonitor&) = delete;

  BatteryStatus batteryStatus() const override;
  bool isLowPowerModeEnabled() const override;

  struct Bus;

 private:
  std::optional<std::string> serviceProfile() const;

  const std::filesystem::path root_;
  const bool askService_;
  mutable std::mutex m_;
  mutable std::unique_ptr<Bus> bus_;
  mutable std::optional<std::string> cachedProfile_;
  mutable std::chrono::steady_clock::time_point cachedAt_;
  mutable bool cached_ = false;
};

// A monitor whose readings a test sets.
class FakePowerMonitor final : public PowerMonitor {
 public:
  explicit FakePowerMonitor(BatteryStatus status = {BatteryState::full, 1.0},
                            bool lowPowerMode = false)
      : status_(status), lowPowerMode_(lowPowerMode) {}

  BatteryStatus batteryStatus() const override;
  bool isLowPowerModeEnabled() const override;
  void setBatteryStatus(BatteryStatus status);
  void setLowPowerModeEnabled(bool enabled);

 private:
  mutable std::mutex m_;
  BatteryStatus status_;
  bool lowPowerMode_;
};

}  // namespace OrvantaPlatform
