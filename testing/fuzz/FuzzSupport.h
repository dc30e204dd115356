#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "orvanta/platform/data/Value.h"

// Shared pieces of the fuzz targets. Each target defines
// LLVMFuzzerTestOneInput; FuzzSupport.cpp defines LLVMFuzzerInitialize for all
// of them, so a target runs in a private XDG home with the system log muted.
namespace OrvantaFuzz {

// Aborts with the broken invariant, so the fuzzer keeps the input.
[[noreturn]] void fail(const char* invariant);
inline void check(bool ok, const char* invariant) {
  if (!ok) fail(invariant);
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
inline OrvantaPlatform::Data bytes(const std::uint8_t* data, std::size_t size) {
  return OrvantaPlatform::Data(data, data + size);
}

// The input cut at its first newline: the text before it and the text after.
// Without a newline the second part is empty.
std::pair<std::string_view, std::string_view> splitAtNewline(std::string_view input);

// A property list to feed a reader: input that starts with "{" is read as
// JSON describing the list ({"CF$UID": n} standing for a UID) and written in
// the binary format, so the fuzzer can mutate archives as text; anything
// else is used as it is. JSON that does not parse gives nothing.
std::optional<OrvantaPlatform::Data> propertyListInput(const std::uint8_t* data, std::size_t size);

// The number of values in a tree, counting containers.
std::size_t valueCount(const OrvantaPlatform::Value& value);

// Value equality as a property list can keep it: NaN matches NaN and dates
// match within dateTolerance seconds. libplist keeps dates in whole
// microseconds, truncating, and XML property lists keep whole seconds.
inline constexpr double kBinaryDateTolerance = 2e-6;
inline constexpr double kXMLDateTolerance = 1.0;
bool samePropertyListValue(const OrvantaPlatform::Value& a, const OrvantaPlatform::Value& b,
                           double dateTolerance = kBinaryDateTolerance);

}  // namespace OrvantaFuzz
