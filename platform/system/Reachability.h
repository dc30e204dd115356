#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace OrvantaPlatform {

// What carries the machine's traffic. unavailable: the monitor could not
// find out.
enum class NetworkConnection { none, unavailable, wifi, cellular, wired };

// Posted on the default notification centre, with the monitor as the object,
// whenever the connection that a watching monitor reports changes.
inline constexpr const char* kReachabilityChangedNotification = "reachabilityChanged";

// The machine's connection to the network. Keep monitors in a shared_ptr.
class Reachability : public std::enable_shared_from_this<Reachability> {
 public:
  virtual ~Reachability() = default;

  // Read anew on every call.
  virtual NetworkConnection connection() const = 0;
  // Starts posting kReachabilityChangedNotification on changes; false when
  // the changes cannot be watched.
  virtual bool startNotifier() = 0;
  virtual void stopNotifier() = 0;

 protected:
  void postChange();
};

// The kind of one network interface, from /sys/class/net/<name> below root:
// Wi-Fi when it has "wireless" or "phy80211" or its uevent says DEVTYPE=wlan,
// cellular when the uevent says DEVTYPE=wwan or the link is raw IP (a WWAN
// modem), wired otherwise.
NetworkConnection interfaceKind(const std::string& name, const std::filesystem::path& root = "/");

// The machine's own monitor over rtnetlink. Online means a default route
// (IPv4 or IPv6, any table but the local one) through an interface that is up
// and running, not the loopback; the connection is the kind of the
// interface of the lowest-metric such route. The notifier listens to link,
// address and route events on a thread of its own and posts from it.
class SystemReachability final : public Reachability {
 public:
  struct Interface {
    int index = 0;
    std::string name;
    bool up = false;       // administratively up
    bool running = false;  // carrier and operational state up
    bool loopback = false;
  };

  // root stands for "/" when interface kinds are read from /sys.
  static std::shared_ptr<SystemReachability> make(std::filesystem::path root = "/");
  ~SystemReachability() override;

  NetworkConnection connection() const override;
  bool startNotifier() override;
  void stopNotifier() override;

  // The interfaces as rtnetlink lists them now; nothing when it cannot be
  // asked.
  std::optional<std::vector<Interface>> interfaces() const;

  struct Watcher;

 private:
  explicit SystemReachability(std::filesystem::path root);

  const std::filesystem::path root_;
  std::mutex m_;
  std::shared_ptr<Watcher> watcher_;
};

// A monitor whose connection a test sets.
class FakeReachability final : public Reachability {
 public:
  static std::shared_ptr<FakeReachability> make(
      NetworkConnection initial = NetworkConnection::wired);

  NetworkConnection connection() const override;
  // Always true; the fake posts whether started or not.
  bool startNotifier() override { return true; }
  void stopNotifier() override {}

  // Stores the connection and, when it changed, posts the change on the
  // calling thread.
  void setConnection(NetworkConnection connection);

 private:
  explicit FakeReachability(NetworkConnection initial) : connection_(initial) {}
  mutable std::mutex m_;
  NetworkConnection connection_;
};

}  // namespace OrvantaPlatform
