#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "orvanta/foundation/networking/RunnableConditions.h"

namespace OrvantaNetworking {

// The per-instance tag of a network operation: nothing, a flag, an integer or
// a text. Equal when of the same kind and value.
class AnyHashable {
 public:
  AnyHashable() = default;
  AnyHashable(bool b) : v_(b) {}
  AnyHashable(int i) : v_(std::int64_t{i}) {}
  AnyHashable(long i) : v_(std::int64_t{i}) {}
  AnyHashable(long long i) : v_(std::int64_t{i}) {}
  AnyHashable(const char* s) : v_(std::string(s)) {}
  AnyHashable(std::string s) : v_(std::move(s)) {}

  bool isEmpty() const { return v_.index() == 0; }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  std::optional<std::int64_t> asInteger() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    return std::nullopt;
  }
  std::size_t hash() const { return std::hash<decltype(v_)>{}(v_); }
  bool operator==(const AnyHashable& other) const = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::string> v_;
};

// What a schedulable operation offers to the network-operation manager.
// Adopters also derive from OrvantaPlatform::Operation.
class NetworkOperation {
 public:
  virtual ~NetworkOperation() = default;

  // The name of the operation's kind (type-level in each adopter).
  virtual std::string identifier() const = 0;
  virtual AnyHashable info() const = 0;
  virtual void setInfo(AnyHashable info) = 0;
  virtual RunnableConditions allowedConditions() const = 0;
  virtual void setAllowedConditions(RunnableConditions conditions) = 0;
  virtual int retryCount() const = 0;
  // Seconds; empty at creation.
  virtual std::optional<double> runtime() const = 0;
  // Resets the outcome and counters so the operation can run again.
  virtual void prepareForRetry() = 0;
};

}  // namespace OrvantaNetworking

template <>
struct std::hash<OrvantaNetworking::AnyHashable> {
  std::size_t operator()(const OrvantaNetworking::AnyHashable& v) const { return v.hash(); }
};
