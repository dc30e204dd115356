/*
 * Finds out which kind of network carries the default route and tells observers when that changes.
 * A look opens a fresh netlink socket, dumps the links and then the routes, picks the usable route
 * with the lowest metric and classifies its interface by files below root. The notifier runs a
 * Watcher on its own thread, which takes kernel events only as a hint to look again and posts when
 * the answer differs from the last one. While it waits, the thread holds its monitor only weakly,
 * so the monitor can be destroyed with the notifier still on. The fake posts the same notification
 * from a value set by hand.
 */
#include "orvanta/platform/system/Reachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <thread>

#include "orvanta/platform/concurrency/Thread.h"
#include "orvanta/platform/system/NotificationCenter.h"
#include "orvanta/platform/system/SystemFiles.h"

namespace OrvantaPlatform {

namespace fs = std::filesystem;

namespace {

// ARPHRD_RAWIP: the link type of WWAN modems that carry bare IP packets.
constexpr std::string_view kRawIPLinkType = "519";
constexpr std::size_t kReceiveBufferBytes = 64 * 1024;

// One rtnetlink socket, optionally subscribed to multicast groups.
class NetlinkSocket {
 public:
  // On failure fd_ is left at -1, so callers check ok() before they use the socket.
  explicit NetlinkSocket(unsigned groups = 0) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    // A dump that the kernel never ends must not hang the caller.
    timeval timeout{2, 0};
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends a dump request of type with the payload and hands each answer to
  // each until the dump is done. False when the request fails.
  template <class Payload>
  bool dump(std::uint16_t type, const Payload& payload,
            const std::function<void(nlmsghdr& message)>& each) {
    struct {
      nlmsghdr header;
      Payload payload;
    } request{};
    // Header plus payload, without padding at the end: 16 + 16 = 32 bytes for an ifinfomsg, 16 +
    // 12 = 28 for an rtmsg.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Payload));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // A new number for each request lets the loop below skip answers left over from an earlier
    // dump on the same socket.
    request.header.nlmsg_seq = ++sequence_;
    request.payload = payload;
    if (::send(fd_, &request, request.header.nlmsg_len, 0) < 0) return false;

    // Elements of 64 bits give the buffer the alignment that nlmsghdr needs; 65536 bytes make 8192
    // of them.
    std::vector<std::uint64_t> buffer(kReceiveBufferBytes / sizeof(std::uint64_t));
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), kReceiveBufferBytes, 0);
      if (n < 0 && errno == EINTR) continue;
      // The receive timeout ends here as well: after two silent seconds recv gives -1 with EAGAIN.
      if (n <= 0) return false;
      auto* message = reinterpret_cast<nlmsghdr*>(buffer.data());
      auto left = static_cast<unsigned>(n);
      // One datagram can hold several messages and a dump can span several datagrams, so only
      // NLMSG_DONE ends it with success.
      for (; NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_seq != sequence_) continue;
        if (message->nlmsg_type == NLMSG_DONE) return true;
        if (message->nlmsg_type == NLMSG_ERROR) return false;
        each(*message);
      }
    }
  }

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

// Calls each with every attribute after the fixed header of the message.
template <class Header>
void forEachAttribute(nlmsghdr& message, const std::function<void(rtattr& attribute)>& each) {
  // A message shorter than its fixed header has no attributes, and the subtraction for left would
  // wrap.
  if (message.nlmsg_len < NLMSG_LENGTH(sizeof(Header))) return;
  auto* header = static_cast<Header*>(NLMSG_DATA(&message));
  auto* attribute =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(header) + NLMSG_ALIGN(sizeof(Header)));
  auto left = static_cast<int>(message.nlmsg_len - NLMSG_LENGTH(sizeof(Header)));
  for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) each(*attribute);
}

std::optional<std::uint32_t> u32(const rtattr& attribute) {
  // A payload that is too short gives nothing, so that the copy can't read past the attribute.
  if (RTA_PAYLOAD(&attribute) < sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t value;
  std::memcpy(&value, RTA_DATA(&attribute), sizeof value);
  return value;
}

// Nothing means that the dump failed, which connection() reports as unavailable; an empty list
// leads to none instead.
std::optional<std::vector<SystemReachability::Interface>> listInterfaces(NetlinkSocket& socket) {
  std::vector<SystemReachability::Interface> out;
  ifinfomsg query{};
  query.ifi_family = AF_UNSPEC;
  bool ok = socket.dump(RTM_GETLINK, query, [&](nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWLINK || message.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
      return;
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(&message));
    SystemReachability::Interface entry;
    entry.index = info->ifi_index;
    entry.up = info->ifi_flags & IFF_UP;
    entry.running = info->ifi_flags & IFF_RUNNING;
    entry.loopback = info->ifi_flags & IFF_LOOPBACK;
    forEachAttribute<ifinfomsg>(message, [&](rtattr& attribute) {
      if (attribute.rta_type != IFLA_IFNAME) return;
      const auto* text = static_cast<const char*>(RTA_DATA(&attribute));
      // The length is bounded by the payload, so a name without its zero byte is not read past its
      // end.
      entry.name.assign(text, ::strnlen(text, RTA_PAYLOAD(&attribute)));
    });
    out.push_back(std::move(entry));
  });
  if (!ok) return std::nullopt;
  return out;
}

struct DefaultRoute {
  std::uint32_t metric = 0;
  int interfaceIndex = 0;
};

// The unicast default routes of one address family, outside the local table.
std::vector<DefaultRoute> listDefaultRoutes(NetlinkSocket& socket, unsigned char family) {
  std::vector<DefaultRoute> out;
  rtmsg query{};
  query.rtm_family = family;
  socket.dump(RTM_GETROUTE, query, [&](nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWROUTE || message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
      return;
    auto* route = static_cast<rtmsg*>(NLMSG_DATA(&message));
    // A destination prefix of length 0 matches every address, which is what makes a route a
    // default one.
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
    // This header field has only eight bits. RTA_TABLE carries the full number, 1000 for example,
    // and replaces it when present.
    std::uint32_t table = route->rtm_table;
    std::uint32_t metric = 0;
    std::vector<int> interfaces;
    forEachAttribute<rtmsg>(message, [&](rtattr& attribute) {
      switch (attribute.rta_type) {
        case RTA_TABLE:
          table = u32(attribute).value_or(table);
          break;
        case RTA_PRIORITY:
          metric = u32(attribute).value_or(0);
          break;
        case RTA_OIF:
          // Collected rather than stored at once, because the metric and the table may come in
          // later attributes.
          if (auto index = u32(attribute)) interfaces.push_back(static_cast<int>(*index));
          break;
        case RTA_MULTIPATH: {
          // A route over several hops names its interfaces in this list instead of a single
          // RTA_OIF.
          auto* hop = static_cast<rtnexthop*>(RTA_DATA(&attribute));
          auto left = static_cast<int>(RTA_PAYLOAD(&attribute));
          while (RTNH_OK(hop, left)) {
            interfaces.push_back(hop->rtnh_ifindex);
            // Must come before the step to the next hop, as it reads the length of the current
            // one.
            left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
            hop = RTNH_NEXT(hop);
          }
          break;
        }
        default:
          break;
      }
    });
    if (table == RT_TABLE_LOCAL) return;
    // Each hop becomes an entry with the same metric, so connection() can still choose the second
    // when the first one's link is down.
    for (int index : interfaces) out.push_back({metric, index});
  });
  return out;
}

}  // namespace

// Observers without a queue run inside this call, so callers must not hold a lock that those
// blocks could need.
void Reachability::postChange() {
  NotificationCenter::defaultCenter().post(kReachabilityChangedNotification, shared_from_this());
}

NetworkConnection interfaceKind(const std::string& name, const fs::path& root) {
  // The name becomes part of a path, and these values would lead to a folder other than an
  // interface's own.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return NetworkConnection::wired;
  const fs::path dir = root / "sys/class/net" / name;
  std::error_code ec;
  // With ec given, a failed lookup counts as absent instead of throwing.
  if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec))
    return NetworkConnection::wifi;
  if (auto uevent = readSmallFile(dir / "uevent")) {
    std::string_view rest = *uevent;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      auto line = rest.substr(0, end);
      // The last line may lack a newline; rest then becomes empty and the loop ends after that
      // line.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line == "DEVTYPE=wlan") return NetworkConnection::wifi;
      if (line == "DEVTYPE=wwan") return NetworkConnection::cellular;
    }
  }
  if (readTrimmedFile(dir / "type") == kRawIPLinkType) return NetworkConnection::cellular;
  return NetworkConnection::wired;
}

// The notifier's thread and its two descriptors: the subscribed socket and
// an event descriptor that ends the thread.
struct SystemReachability::Watcher {
  // Weak, so that the thread does not keep the monitor alive.
  std::weak_ptr<SystemReachability> owner;
  // Subscribed on construction, before startNotifier takes its first reading, so a change between
  // the two still wakes the thread.
  NetlinkSocket events{RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                       RTMGRP_IPV6_ROUTE};
  // The counter is never read back, so one write keeps it readable and the next poll is sure to
  // see it.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The answer last posted or first read; once the thread has started, only run touches it.
  NetworkConnection last = NetworkConnection::unavailable;
  std::thread thread;

  ~Watcher() {
    if (wake >= 0) ::close(wake);
  }

  void run() {
    std::vector<std::uint64_t> buffer(kReceiveBufferBytes / sizeof(std::uint64_t));
    for (;;) {
      pollfd fds[2] = {{events.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the events, so a stop wins over changes that are still queued.
      if (fds[1].revents) return;
      // Drain the burst, then look once. An overrun (ENOBUFS) only means
      // that events were lost, which the fresh look makes good.
      for (;;) {
        ssize_t n = ::recv(events.fd(), buffer.data(), kReceiveBufferBytes, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == ENOBUFS || errno == EINTR))) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        break;
      }
      // Held for this look only. If it ends up as the last reference, the monitor is destroyed on
      // this thread and stopNotifier takes its detach branch.
      auto self = owner.lock();
      if (!self) return;
      auto now = self->connection();
      // Many events, such as a new address on the same link, leave the answer unchanged and post
      // nothing.
      if (now != last) {
        last = now;
        self->postChange();
      }
    }
  }
};

// Hands out a shared_ptr because startNotifier and postChange call shared_from_this, which needs
// such an owner.
std::shared_ptr<SystemReachability> SystemReachability::make(fs::path root) {
  return std::shared_ptr<SystemReachability>(new SystemReachability(std::move(root)));
}

SystemReachability::SystemReachability(fs::path root) : root_(std::move(root)) {}

SystemReachability::~SystemReachability() {
  stopNotifier();
}

std::optional<std::vector<SystemReachability::Interface>> SystemReachability::interfaces() const {
  NetlinkSocket socket;
  if (!socket.ok()) return std::nullopt;
  return listInterfaces(socket);
}

// Takes no lock, so startNotifier can call it with m_ held and the notifier's thread can call it
// at any time.
NetworkConnection SystemReachability::connection() const {
  NetlinkSocket socket;
  if (!socket.ok()) return NetworkConnection::unavailable;
  auto links = listInterfaces(socket);
  if (!links) return NetworkConnection::unavailable;
  auto routes = listDefaultRoutes(socket, AF_INET);
  auto routes6 = listDefaultRoutes(socket, AF_INET6);
  routes.insert(routes.end(), routes6.begin(), routes6.end());

  const Interface* best = nullptr;
  std::uint32_t bestMetric = std::numeric_limits<std::uint32_t>::max();
  for (const auto& route : routes) {
    auto link = std::find_if(links->begin(), links->end(),
                             [&](const Interface& i) { return i.index == route.interfaceIndex; });
    // A default route counts only if its link is listed, up, running and not loopback; a cable
    // pulled from one interface thus lets a route with a higher metric win.
    if (link == links->end() || !link->up || !link->running || link->loopback) continue;
    // Metric 100 beats 600. On a tie the earlier route stays, which puts IPv4 before IPv6. Without
    // the test for best, a route with the highest possible metric could never be chosen.
    if (!best || route.metric < bestMetric) {
      best = &*link;
      bestMetric = route.metric;
    }
  }
  if (!best) return NetworkConnection::none;
  return interfaceKind(best->name, root_);
}

bool SystemReachability::startNotifier() {
  std::lock_guard lock(m_);
  // A second start changes nothing and reports success.
  if (watcher_) return true;
  auto watcher = std::make_shared<Watcher>();
  if (!watcher->events.ok() || watcher->wake < 0) return false;
  watcher->owner = std::static_pointer_cast<SystemReachability>(shared_from_this());
  watcher->last = connection();
  // A system that refuses the thread leaves the changes unwatched.
  auto thread = startThread([watcher] { watcher->run(); });
  if (!thread) return false;
  watcher->thread = std::move(*thread);
  watcher_ = std::move(watcher);
  return true;
}

void SystemReachability::stopNotifier() {
  std::shared_ptr<Watcher> watcher;
  {
    std::lock_guard lock(m_);
    // Moving it out under the lock gives the watcher to one caller only, so two stops can't join
    // the same thread. The join comes after the lock is released, since a block on the notifier's
    // thread may itself call startNotifier or stopNotifier.
    watcher = std::move(watcher_);
  }
  if (!watcher) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(watcher->wake, &one, sizeof one);
  // The last owner may let go on the notifier's own thread, which then ends
  // by itself.
  if (watcher->thread.get_id() == std::this_thread::get_id())
    watcher->thread.detach();
  else
    watcher->thread.join();
}

std::shared_ptr<FakeReachability> FakeReachability::make(NetworkConnection initial) {
  return std::shared_ptr<FakeReachability>(new FakeReachability(initial));
}

NetworkConnection FakeReachability::connection() const {
  std::lock_guard lock(m_);
  return connection_;
}

void FakeReachability::setConnection(NetworkConnection connection) {
  {
    std::lock_guard lock(m_);
    // Setting the same value again posts nothing, as with the system's monitor.
    if (connection_ == connection) return;
    connection_ = connection;
  }
  // Posted after the lock is released, because an observer may call connection() from its block,
  // which locks m_ again.
  postChange();
}

}  // namespace OrvantaPlatform
