#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaCore {

// A printf-style format that is fixed at build time: only a literal (or
// another constant expression) converts to it, so outside input can never
// become a format.
struct StaticFormat {
  template <std::size_t N>
  consteval StaticFormat(const char (&literal)[N]) : text(literal, N - 1) {}
  std::string_view text;
};

// One argument of a format, already turned into a value that owns its text.
class FormatArgument {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

  FormatArgument() = default;
  FormatArgument(std::nullptr_t) {}
  FormatArgument(bool b) : v_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) FormatArgument(I i) {
    if constexpr (std::is_signed_v<I>)
      v_ = static_cast<std::int64_t>(i);
    else
      v_ = static_cast<std::uint64_t>(i);
  }
  FormatArgument(char c) : v_(static_cast<std::int64_t>(static_cast<unsigned char>(c))) {}
  template <std::floating_point F>
  FormatArgument(F f) : v_(static_cast<double>(f)) {}
  FormatArgument(const char* s) {
    if (s) v_ = std::string(s);
  }
  FormatArgument(std::string s) : v_(std::move(s)) {}
  FormatArgument(std::string_view s) : v_(std::string(s)) {}
  FormatArgument(const std::filesystem::path& p) : v_(p.string()) {}
  FormatArgument(const OrvantaPlatform::Error& e) : v_(e.debugDescription()) {}
  FormatArgument(const OrvantaPlatform::ErrorPtr& e) {
    if (e) v_ = e->debugDescription();
  }
  // Strings read as their text, every other value as JSON.
  FormatArgument(const OrvantaPlatform::Value& value);
  template <class T>
  requires std::constructible_from<FormatArgument, const T&> FormatArgument(
      const std::optional<T>& o) {
    if (o) *this = FormatArgument(*o);
  }
  // Any type that describes itself.
  template <class T>
  requires(!std::same_as<T, FormatArgument>) && requires(const T& t) {
    { t.description() } -> std::convertible_to<std::string>;
  }
  FormatArgument(const T& t) : v_(std::string(t.description())) {}

  const Storage& storage() const { return v_; }
  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  // The text %@ gives: "(null)" for nothing, "true"/"false", decimal numbers.
  std::string description() const;

 private:
  Storage v_;
};

using FormatArguments = std::vector<FormatArgument>;

template <class T>
concept FormatArgumentConvertible = std::constructible_from<FormatArgument, const T&> &&
    !std::same_as<std::remove_cvref_t<T>, FormatArguments>;

// Formats like the platform's string formatting, without a locale: %@ takes
// any argument's description; %d %i %u %x %X %o %c with the length modifiers
// hh h l ll q z t j; %f %F %e %E %g %G %a %A; %s; %p; %%; flags, width,
// precision and "n$" positions. A numeric conversion of a non-numeric
// argument writes its description; a conversion without an argument, or one
// not understood, stays as written.
std::string formatString(std::string_view format, std::span<const FormatArgument> args);

}  // namespace OrvantaCore
