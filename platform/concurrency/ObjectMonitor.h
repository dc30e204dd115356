#pragma once

namespace OrvantaPlatform {

// Recursive locks keyed by an object's address, made on first use and dropped
// when no thread holds or waits for them. The same thread may enter an object
// it already holds; each enter is matched by one exit on that thread.
class ObjectMonitor {
 public:
  ObjectMonitor() = delete;
  static void enter(const void* object);
  static void exit(const void* object);
};

// Holds an object's monitor for its scope.
class ObjectMonitorLock {
 public:
  explicit ObjectMonitorLock(const void* object) : object_(object) {
    ObjectMonitor::enter(object_);
  }
  ~ObjectMonitorLock() { ObjectMonitor::exit(object_); }
  ObjectMonitorLock(const ObjectMonitorLock&) = delete;
  ObjectMonitorLock& operator=(const ObjectMonitorLock&) = delete;

 private:
  const void* object_;
};

}  // namespace OrvantaPlatform
