/*
 * Checks how the kind of a network interface and the current connection are found, and when a
 * change is announced. Interface kinds are read from a made-up sysfs tree, while the system
 * monitor is compared with what the ip tool prints on the same machine, so that test adapts to the
 * host and skips without ip. The fake monitor shows the notification rule without a network.
 */
#include "orvanta/platform/system/Reachability.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>

#include "orvanta/platform/system/NotificationCenter.h"
#include "orvanta/testing/TestSupport.h"

using namespace OrvantaPlatform;
using OrvantaTesting::TempDir;
using OrvantaTesting::writeFile;
namespace fs = std::filesystem;

namespace {

// The standard output of a read-only command, or nothing when it cannot run.
std::optional<std::string> commandOutput(const std::string& command) {
  // The output is read to its end before pclose(), which waits for the command; a command with
  // more output than the pipe holds would otherwise never finish.
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // A missing tool still yields a valid pipe, because the shell itself starts and then exits with
  // 127. The exit status is therefore what tells a missing tool from one with nothing to print.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace

TEST(Reachability, InterfaceKindComesFromSysfs) {
  TempDir root;
  const fs::path net = root / "sys/class/net";
  fs::create_directories(net / "wlan0/wireless");
  fs::create_directories(net / "wlp2s0/phy80211");
  writeFile(net / "mlan0/uevent", "DEVTYPE=wlan\nINTERFACE=mlan0\n");
  writeFile(net / "wwan0/uevent", "INTERFACE=wwan0\nDEVTYPE=wwan\n");
  writeFile(net / "rmnet0/type", "519\n");
  writeFile(net / "eth0/type", "1\n");
  writeFile(net / "eth0/uevent", "INTERFACE=eth0\n");
  // Each interface carries a single kind of evidence: a wireless or phy80211 folder, a DEVTYPE
  // line at either position in uevent, or the number in type. Without such evidence the answer is
  // wired, also for a name that has no folder or that contains path separators.
  const std::map<std::string, NetworkConnection> expected = {
      {"wlan0", NetworkConnection::wifi},      {"wlp2s0", NetworkConnection::wifi},
      {"mlan0", NetworkConnection::wifi},      {"wwan0", NetworkConnection::cellular},
      {"rmnet0", NetworkConnection::cellular}, {"eth0", NetworkConnection::wired},
      {"missing0", NetworkConnection::wired},  {"../../etc", NetworkConnection::wired},
  };
  for (const auto& [name, kind] : expected)
    EXPECT_EQ(interfaceKind(name, root.path()), kind) << name;
}

// What the monitor reads agrees with `ip link` and `ip route` on this machine.
TEST(Reachability, SystemMonitorReportsWhatIpShows) {
  auto links = commandOutput("ip -o link show");
  if (!links) GTEST_SKIP() << "ip is not installed";
  auto monitor = SystemReachability::make();
  auto interfaces = monitor->interfaces();
  ASSERT_TRUE(interfaces) << "rtnetlink could not be asked";

  std::map<std::string, bool> shown;  // name → administratively up
  for (const auto& line : lines(*links)) {
    // "2: eth0@if7: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu ..."
    auto nameStart = line.find(": ") + 2;
    // In "2: eth0@if7: <..." the name starts at 3 and the next colon is at 11, giving "eth0@if7";
    // the following cut at '@' leaves "eth0". A name without '@' stays whole, since npos takes the
    // full length.
    auto nameEnd = line.find(':', nameStart);
    auto name = line.substr(nameStart, nameEnd - nameStart);
    name = name.substr(0, name.find('@'));
    auto flags = line.substr(line.find('<'), line.find('>') - line.find('<') + 1);
    // The character before UP is part of the search because LOWER_UP also ends in UP; matching the
    // bare word would report an interface as up on the strength of its carrier.
    shown[name] = flags.find(",UP") != std::string::npos || flags.find("<UP") != std::string::npos;
  }
  std::map<std::string, bool> read;
  for (const auto& i : *interfaces) read[i.name] = i.up;
  EXPECT_EQ(read, shown);

  // The lowest-metric default route decides; none means offline.
  struct Route {
    long metric;
    std::string device;
  };
  std::vector<Route> routes;
  for (const char* family : {"-4", "-6"}) {
    for (const auto& line :
         lines(commandOutput(std::string("ip ") + family + " route show default").value_or(""))) {
      std::istringstream words(line);
      // A line that names no metric keeps 0 and so ranks ahead of routes that state a higher one.
      Route route{0, ""};
      for (std::string word; words >> word;) {
        if (word == "dev") words >> route.device;
        if (word == "metric") words >> route.metric;
      }
      auto link = std::find_if(interfaces->begin(), interfaces->end(),
                               [&](const auto& i) { return i.name == route.device; });
      // A default route counts when its device is known, up, running and not loopback, so a route
      // left on an unplugged interface does not decide the result.
      if (link != interfaces->end() && link->up && link->running && !link->loopback)
        routes.push_back(route);
    }
  }
  // min_element returns the first of equal metrics, and IPv4 routes were collected first, so IPv4
  // wins a tie.
  auto best = std::min_element(routes.begin(), routes.end(),
                               [](const Route& a, const Route& b) { return a.metric < b.metric; });
  EXPECT_EQ(monitor->connection(),
            best == routes.end() ? NetworkConnection::none : interfaceKind(best->device));
}

TEST(Reachability, NotifierStartsAndStopsCleanly) {
  auto monitor = SystemReachability::make();
  ASSERT_TRUE(monitor->startNotifier());
  // Starting twice and stopping twice are both harmless, and a stopped monitor can start again.
  // The final reset has to end the watch by itself.
  EXPECT_TRUE(monitor->startNotifier());
  monitor->stopNotifier();
  monitor->stopNotifier();
  ASSERT_TRUE(monitor->startNotifier());
  monitor.reset();  // released while watching
}

TEST(Reachability, FakePostsOnlyRealChanges) {
  auto fake = FakeReachability::make(NetworkConnection::none);
  std::atomic<int> posts{0};
  auto token = NotificationCenter::defaultCenter().addObserver(
      kReachabilityChangedNotification, fake.get(), nullptr, [&](const Notification& n) {
        EXPECT_EQ(n.object.get(), fake.get());
        ++posts;
      });
  fake->setConnection(NetworkConnection::none);
  // The count is read directly after setConnection(), so the observer must have run before that
  // call returns.
  EXPECT_EQ(posts, 0);
  fake->setConnection(NetworkConnection::wifi);
  EXPECT_EQ(fake->connection(), NetworkConnection::wifi);
  EXPECT_EQ(posts, 1);
  // The observer refers to locals of this test and must be gone before they are.
  NotificationCenter::defaultCenter().removeObserver(token);
}
