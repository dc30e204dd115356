#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace OrvantaCore {

// One value that threads read and replace safely: reads share the lock and
// run side by side, writes take it alone.
template <class T>
class TQThreadSafeValue {
 public:
  explicit TQThreadSafeValue(T value) : value_(std::move(value)) {}
  TQThreadSafeValue(const TQThreadSafeValue&) = delete;
  TQThreadSafeValue& operator=(const TQThreadSafeValue&) = delete;

  // A copy of the current value.
  T value() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  // Returns once the new value is stored.
  void setValue(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

  // Runs change(T&) on the value as one step, alone: no other read or write
  // comes between. What the change did is kept even when it ends with an
  // exception. The change must not use this object again (it would deadlock).
  template <class F>
  void modifyValue(F&& change) {
    std::unique_lock lock(mutex_);
    std::forward<F>(change)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace OrvantaCore
