/*
 * Reports battery state and low-power mode from sysfs files and, if allowed, from the
 * power-profiles service on the system bus. Battery readings walk the supply folders on every call
 * and merge what they find into one state and one level. The low-power answer goes through a
 * short-lived cache, whose lock also keeps the single bus connection to one thread at a time. The
 * fake monitor returns values that are set by hand, under a lock of its own.
 */
#include "orvanta/platform/system/PowerMonitor.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orvanta/platform/system/SystemFiles.h"

namespace OrvantaPlatform {

namespace fs = std::filesystem;

namespace {

// Half a second for each call; with two service names to try, a caller can wait about twice that.
constexpr std::uint64_t kBusCallTimeoutMicroseconds = 500'000;
constexpr auto kProfileCacheTime = std::chrono::seconds(1);

// The whole text must be one integer in range: "87" gives 87.0, while "87%" or an empty file gives
// nothing.
std::optional<double> number(const fs::path& file) {
  auto text = readTrimmedFile(file);
  if (!text || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return static_cast<double>(value);
}

std::optional<double> ratio(const fs::path& dir, const char* now, const char* full) {
  auto n = number(dir / now);
  auto f = number(dir / full);
  // A full value of zero or less gives nothing, which also keeps the division valid; 30000 of
  // 40000 gives 0.75.
  if (!n || !f || *f <= 0) return std::nullopt;
  return *n / *f;
}

struct Battery {
  BatteryState state = BatteryState::unknown;
  std::optional<double> level;
};

std::optional<Battery> readBattery(const fs::path& dir) {
  // A missing type file rules the supply out, but a missing scope or present file does not: the
  // comparisons below hold only for a value that was read.
  if (readTrimmedFile(dir / "type") != "Battery") return std::nullopt;
  if (readTrimmedFile(dir / "scope") == "Device") return std::nullopt;
  if (readTrimmedFile(dir / "present") == "0") return std::nullopt;
  Battery battery;
  auto status = readTrimmedFile(dir / "status").value_or("");
  if (status == "Charging")
    battery.state = BatteryState::charging;
  else if (status == "Discharging")
    battery.state = BatteryState::discharging;
  else if (status == "Full" || status == "Not charging")
    battery.state = BatteryState::full;
  // The first source that can be read wins, so a capacity of 87 gives 0.87 and the energy and
  // charge files are not opened.
  if (auto capacity = number(dir / "capacity"))
    battery.level = *capacity / 100.0;
  else if (auto energy = ratio(dir, "energy_now", "energy_full"))
    battery.level = energy;
  else
    battery.level = ratio(dir, "charge_now", "charge_full");
  return battery;
}

}  // namespace

// One connection to the system bus, opened on first use and dropped after a
// failed call so that the next call connects anew.
struct SystemPowerMonitor::Bus {
  sd_bus* bus = nullptr;

  ~Bus() { close(); }
  void close() {
    if (bus) sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }

  // Takes no lock itself; serviceProfile calls it with m_ held.
  std::optional<std::string> activeProfile() {
    if (!bus) {
      if (sd_bus_open_system(&bus) < 0) {
        // Left null, so that the next call tries to open the bus again.
        bus = nullptr;
        return std::nullopt;
      }
      sd_bus_set_method_call_timeout(bus, kBusCallTimeoutMicroseconds);
    }
    // The service's current name first, then its older one.
    static constexpr const char* kServices[][2] = {
        {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
        {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"}};
    for (const auto& [service, path] : kServices) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      char* value = nullptr;
      int r =
          sd_bus_get_property_string(bus, service, path, service, "ActiveProfile", &error, &value);
      const bool disconnected = r < 0 && !sd_bus_error_is_set(&error);
      sd_bus_error_free(&error);
      if (r >= 0 && value) {
        std::string profile(value);
        // The library allocates the string with malloc and leaves it to the caller to free.
        std::free(value);
        return profile;
      }
      if (disconnected) {
        close();
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
};

SystemPowerMonitor::SystemPowerMonitor(fs::path root, bool askPowerProfileService)
    : root_(std::move(root)), askService_(askPowerProfileService), bus_(std::make_unique<Bus>()) {}

// Defaulted here, where Bus is a complete type, as the unique_ptr needs to delete it.
SystemPowerMonitor::~SystemPowerMonitor() = default;

BatteryStatus SystemPowerMonitor::batteryStatus() const {
  std::vector<Battery> batteries;
  std::error_code ec;
  // The error_code forms end the loop instead of throwing, so a missing folder counts as having no
  // battery.
  for (fs::directory_iterator it(root_ / "sys/class/power_supply", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (auto battery = readBattery(it->path())) batteries.push_back(*battery);
  }
  if (batteries.empty()) return {BatteryState::full, 1.0};

  auto any = [&](BatteryState s) {
    return std::any_of(batteries.begin(), batteries.end(),
                       [s](const Battery& b) { return b.state == s; });
  };
  BatteryStatus status;
  // The order matters: one charging battery outweighs another that discharges, and a full one
  // beside an unknown one leaves the state unknown.
  if (any(BatteryState::charging))
    status.state = BatteryState::charging;
  else if (any(BatteryState::discharging))
    status.state = BatteryState::discharging;
  else if (std::all_of(batteries.begin(), batteries.end(),
                       [](const Battery& b) { return b.state == BatteryState::full; }))
    status.state = BatteryState::full;

  double sum = 0;
  int counted = 0;
  for (const auto& b : batteries) {
    // A battery without a level is left out of the mean: 0.4 and an unreadable one give 0.4, while
    // 0.5 and 1.2 give 0.75 after clamping.
    if (!b.level) continue;
    sum += std::clamp(*b.level, 0.0, 1.0);
    ++counted;
  }
  status.level = counted ? sum / counted : 1.0;
  return status;
}

std::optional<std::string> SystemPowerMonitor::serviceProfile() const {
  std::lock_guard lock(m_);
  const auto now = std::chrono::steady_clock::now();
  // An empty answer is cached too, so cached_ is what tells "asked, no answer" from "never asked".
  // Threads that wait for the lock during a bus call then find the fresh result.
  if (!cached_ || now - cachedAt_ >= kProfileCacheTime) {
    cachedProfile_ = bus_->activeProfile();
    cachedAt_ = now;
    cached_ = true;
  }
  return cachedProfile_;
}

bool SystemPowerMonitor::isLowPowerModeEnabled() const {
  // Any answer from the service is final: "balanced" gives false without a look at the firmware
  // file.
  if (askService_)
    if (auto profile = serviceProfile()) return *profile == "power-saver";
  return readTrimmedFile(root_ / "sys/firmware/acpi/platform_profile") == "low-power";
}

BatteryStatus FakePowerMonitor::batteryStatus() const {
  std::lock_guard lock(m_);
  return status_;
}

bool FakePowerMonitor::isLowPowerModeEnabled() const {
  std::lock_guard lock(m_);
  return lowPowerMode_;
}

void FakePowerMonitor::setBatteryStatus(BatteryStatus status) {
  std::lock_guard lock(m_);
  status_ = status;
}

void FakePowerMonitor::setLowPowerModeEnabled(bool enabled) {
  std::lock_guard lock(m_);
  lowPowerMode_ = enabled;
}

}  // namespace OrvantaPlatform
