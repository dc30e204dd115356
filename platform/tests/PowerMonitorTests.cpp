#include "orvanta/platform/system/PowerMonitor.h"

#include <gtest/gtest.h>

#include <map>

#include "orvanta/platform/system/SystemFiles.h"
#include "orvanta/testing/TestSupport.h"

using namespace OrvantaPlatform;
using OrvantaTesting::TempDir;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// A power_supply folder made of supplies, each a map of file → text.
void writeSupplies(const fs::path& root, const std::map<std::string, Files>& supplies) {
  // Each text gets a closing newline, as the kernel's own files have, so the reader must trim it.
  // An empty map writes nothing, and the folder itself is then missing.
  for (const auto& [name, files] : supplies)
    for (const auto& [file, text] : files)
      OrvantaTesting::writeFile(root / "sys/class/power_supply" / name / file, text + "\n");
}

// The common case of a battery that reports its level directly as a percentage.
Files battery(const char* status, const char* capacity) {
  return {{"type", "Battery"}, {"status", status}, {"capacity", capacity}};
}

}  // namespace

TEST(PowerMonitor, BatteryStatusFromPowerSupplies) {
  struct Row {
    const char* name;
    std::map<std::string, Files> supplies;
    BatteryStatus expected;
  };
  // Without a battery that powers the system the answer is full at 1.0. The level is capacity /
  // 100, capped at 1.0; without a capacity it is now / full, so 1000 of 4000 gives 0.25, and an
  // unreadable one counts as 1.0. Several batteries are averaged, so 20 and 60 give 0.4, and one
  // that charges makes the whole state charging. "Not charging" counts as full but keeps its own
  // level.
  const Row rows[] = {
      {"no supplies", {}, {BatteryState::full, 1.0}},
      {"mains only", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, {BatteryState::full, 1.0}},
      {"discharging", {{"BAT0", battery("Discharging", "42")}}, {BatteryState::discharging, 0.42}},
      {"charging", {{"BAT0", battery("Charging", "80")}}, {BatteryState::charging, 0.8}},
      {"full", {{"BAT0", battery("Full", "100")}}, {BatteryState::full, 1.0}},
      {"held on the charger", {{"BAT0", battery("Not charging", "60")}}, {BatteryState::full, 0.6}},
      {"unknown status", {{"BAT0", battery("Unknown", "50")}}, {BatteryState::unknown, 0.5}},
      {"capacity above 100", {{"BAT0", battery("Full", "104")}}, {BatteryState::full, 1.0}},
      {"energy counters",
       {{"BAT0",
         {{"type", "Battery"},
          {"status", "Discharging"},
          {"energy_now", "25000000"},
          {"energy_full", "50000000"}}}},
       {BatteryState::discharging, 0.5}},
      {"charge counters",
       {{"BAT0",
         {{"type", "Battery"},
          {"status", "Charging"},
          {"charge_now", "1000"},
          {"charge_full", "4000"}}}},
       {BatteryState::charging, 0.25}},
      {"unreadable level",
       {{"BAT0", battery("Discharging", "n/a")}},
       {BatteryState::discharging, 1.0}},
      {"device battery ignored",
       {{"hidpp_battery_0",
         {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "5"}}}},
       {BatteryState::full, 1.0}},
      {"absent battery ignored",
       {{"BAT1", {{"type", "Battery"}, {"present", "0"}, {"status", "Unknown"}}}},
       {BatteryState::full, 1.0}},
      {"two batteries, one charging",
       {{"BAT0", battery("Discharging", "20")}, {"BAT1", battery("Charging", "60")}},
       {BatteryState::charging, 0.4}},
      {"two batteries, full and held",
       {{"BAT0", battery("Full", "100")}, {"BAT1", battery("Not charging", "90")}},
       {BatteryState::full, 0.95}},
  };
  for (const auto& row : rows) {
    // A new root for each row, so that supplies written for an earlier row cannot affect this one.
    TempDir root;
    writeSupplies(root.path(), row.supplies);
    auto status = SystemPowerMonitor(root.path(), false).batteryStatus();
    EXPECT_EQ(status.state, row.expected.state) << row.name;
    EXPECT_DOUBLE_EQ(status.level, row.expected.level) << row.name;
  }
}

TEST(PowerMonitor, LowPowerModeFromPlatformProfile) {
  TempDir root;
  // A machine without the profile file counts as not being in low-power mode.
  EXPECT_FALSE(SystemPowerMonitor(root.path(), false).isLowPowerModeEnabled());
  // The map runs in key order, balanced, low-power, performance, so the mode is seen going on and
  // off again. A new monitor reads the file each time, so no earlier answer can be reused.
  for (const auto& [text, expected] : std::map<std::string, bool>{
           {"low-power", true}, {"balanced", false}, {"performance", false}}) {
    OrvantaTesting::writeFile(root / "sys/firmware/acpi/platform_profile", text + "\n");
    EXPECT_EQ(SystemPowerMonitor(root.path(), false).isLowPowerModeEnabled(), expected) << text;
  }
}

// This machine: without a system battery the monitor reads mains power;
// with one, the level of its files.
TEST(PowerMonitor, SystemMonitorReadsThisMachine) {
  SystemPowerMonitor monitor;
  auto status = monitor.batteryStatus();
  std::vector<double> capacities;
  // With an error code a missing folder ends the loop before it begins and no exception is thrown,
  // which leaves the list empty as on a machine without a battery.
  std::error_code ec;
  for (fs::directory_iterator it("/sys/class/power_supply", ec), end; !ec && it != end;
       it.increment(ec)) {
    // Leaves out mains supplies and the batteries of attached devices, matching what the table
    // above expects of the monitor.
    if (readTrimmedFile(it->path() / "type") != "Battery" ||
        readTrimmedFile(it->path() / "scope") == "Device")
      continue;
    if (auto capacity = readTrimmedFile(it->path() / "capacity"))
      capacities.push_back(std::stod(*capacity) / 100);
  }
  if (capacities.empty()) {
    EXPECT_EQ(status, (BatteryStatus{BatteryState::full, 1.0}));
  } else if (capacities.size() == 1) {
    // The level may move by one percent between the two readings, and the tolerance is just above
    // that step. With several batteries only the range is checked.
    EXPECT_NEAR(status.level, std::min(capacities[0], 1.0), 0.011);
  }
  EXPECT_GE(status.level, 0.0);
  EXPECT_LE(status.level, 1.0);
  // Asked twice within the cache time: the same answer, without error.
  EXPECT_EQ(monitor.isLowPowerModeEnabled(), monitor.isLowPowerModeEnabled());
}

TEST(PowerMonitor, FakeReturnsWhatWasSet) {
  FakePowerMonitor fake;
  // Before anything is set, the fake answers like a machine on mains power.
  EXPECT_EQ(fake.batteryStatus(), (BatteryStatus{BatteryState::full, 1.0}));
  fake.setBatteryStatus({BatteryState::discharging, 0.3});
  fake.setLowPowerModeEnabled(true);
  EXPECT_EQ(fake.batteryStatus(), (BatteryStatus{BatteryState::discharging, 0.3}));
  EXPECT_TRUE(fake.isLowPowerModeEnabled());
}
