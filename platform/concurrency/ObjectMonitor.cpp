#include "orvanta/platform/concurrency/ObjectMonitor.h"

#include <cassert>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace OrvantaPlatform {

namespace {

struct Monitor {
  std::recursive_mutex lock;
  std::size_t users = 0;  // threads holding or waiting, under the table's mutex
};

struct MonitorTable {
  std::mutex mutex;
  std::unordered_map<const void*, Monitor> monitors;

  static MonitorTable& shared() {
    static auto* table = new MonitorTable();
    return *table;
  }
};

}  // namespace

void ObjectMonitor::enter(const void* object) {
  auto& table = MonitorTable::shared();
  Monitor* monitor;
  {
    std::lock_guard guard(table.mutex);
    monitor = &table.monitors[object];
    ++monitor->users;
  }
  // The entry stays put while users > 0: unordered_map nodes do not move.
  monitor->lock.lock();
}

void ObjectMonitor::exit(const void* object) {
  auto& table = MonitorTable::shared();
  std::lock_guard guard(table.mutex);
  auto it = table.monitors.find(object);
  assert(it != table.monitors.end() && "exit without enter");
  if (it == table.monitors.end()) return;
  it->second.lock.unlock();
  if (--it->second.users == 0) table.monitors.erase(it);
}

}  // namespace OrvantaPlatform
