/*
 * Carries either a value or an error out of a call. The general form keeps both in one variant and
 * tells them apart by its index, while the void form needs only the error pointer. Callers test
 * ok() before they reach for either side.
 */
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvanta/platform/base/Error.h"

namespace OrvantaPlatform {

// A value or an error. A failure always holds a non-null error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(ErrorPtr error) : v_(std::in_place_index<1>, std::move(error)) {
    assert(std::get<1>(v_) != nullptr);
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // On a failure std::get throws std::bad_variant_access, as error() does on a success.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const ErrorPtr& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ErrorPtr> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // Null is the success state here, so a failure must bring a non-null error.
  Result(ErrorPtr error) : error_(std::move(error)) { assert(error_ != nullptr); }

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const ErrorPtr& error() const { return error_; }

 private:
  ErrorPtr error_;
};

}  // namespace OrvantaPlatform
