#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/data/Value.h"

namespace OrvantaPlatform {

struct OSVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  // "major.minor.patch"
  std::string text() const;
  bool operator==(const OSVersion&) const = default;
};

// The machine model and the operating system's version. root stands for "/"
// so that tests can supply their own files.
class MachineInfo {
 public:
  // The raw model property, as the firmware gives it (it may end in a zero
  // byte): /sys/devices/virtual/dmi/id/product_name, else
  // /proc/device-tree/model, else /sys/firmware/devicetree/base/model.
  // Nothing when none is readable or non-empty.
  static std::optional<Data> modelProperty(const std::filesystem::path& root = "/");
  // VERSION_ID of /etc/os-release (or /usr/lib/os-release), missing parts 0;
  // else the kernel release from uname.
  static OSVersion osVersion(const std::filesystem::path& root = "/");
  // Leading "a.b.c" numbers of text; missing parts 0; nothing without a digit.
  static std::optional<OSVersion> parseVersion(std::string_view text);
};

}  // namespace OrvantaPlatform
