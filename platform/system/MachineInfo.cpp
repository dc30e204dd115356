/*
 * Reads the machine's model and the system's version from small files below a given root, and
 * keeps no state of its own. The version is sought in the os-release files first and in uname's
 * kernel release second, and both texts go through the same number parser. A source that can't be
 * read or parsed passes the turn to the next.
 */
#include "orvanta/platform/system/MachineInfo.h"

#include <sys/utsname.h>

#include <cctype>
#include <iterator>

#include "orvanta/platform/system/SystemFiles.h"

namespace OrvantaPlatform {

namespace {

// The result points into the caller's text, so osReleaseVersionID copies it before that text goes.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) || s.front() == '"' ||
                        s.front() == '\''))
    s.remove_prefix(1);
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == '"' ||
                        s.back() == '\''))
    s.remove_suffix(1);
  return s;
}

std::optional<std::string> osReleaseVersionID(const std::filesystem::path& root) {
  // No leading slash here: joining an absolute path would replace root.
  for (const char* name : {"etc/os-release", "usr/lib/os-release"}) {
    auto text = readSmallFile(root / name);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.starts_with("VERSION_ID=")) return std::string(trim(line.substr(11)));
    }
    // The first readable file decides, even without a VERSION_ID line.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string OSVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<Data> MachineInfo::modelProperty(const std::filesystem::path& root) {
  for (const char* name : {"sys/devices/virtual/dmi/id/product_name", "proc/device-tree/model",
                           "sys/firmware/devicetree/base/model"}) {
    auto text = readSmallFile(root / name);
    // Trimming only tests for content; the bytes are returned untrimmed.
    if (text && !trim(*text).empty()) return Data(text->begin(), text->end());
  }
  return std::nullopt;
}

OSVersion MachineInfo::osVersion(const std::filesystem::path& root) {
  if (auto id = osReleaseVersionID(root))
    if (auto v = parseVersion(*id)) return *v;
  utsname u{};
  if (::uname(&u) == 0)
    if (auto v = parseVersion(u.release)) return *v;
  return {};
}

std::optional<OSVersion> MachineInfo::parseVersion(std::string_view text) {
  int parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
      if (k == 0) return std::nullopt;
      break;
    }
    long n = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      n = n * 10 + (text[i++] - '0');
      // Rejects the whole text, so each part that is kept fits an int.
      if (n > 999'999'999) return std::nullopt;
    }
    parts[k] = static_cast<int>(n);
    // A dot counts only with a digit after it: "22.04" gives 22.4.0, "6.8.0-45" gives 6.8.0 and
    // "5." gives 5.0.0.
    if (i + 1 < text.size() && text[i] == '.' &&
        std::isdigit(static_cast<unsigned char>(text[i + 1])))
      ++i;
    else
      break;
  }
  return OSVersion{parts[0], parts[1], parts[2]};
}

}  // namespace OrvantaPlatform
