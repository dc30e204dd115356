#pragma once

#include <string>
#include <string_view>

namespace OrvantaPlatform {

// The user's desktop: opening addresses in their default applications.
class Workspace {
 public:
  Workspace() = delete;

  // True for an absolute http or https address without white space or
  // control characters: the only kind openURL hands on.
  static bool isOpenableURL(std::string_view url);

  // Starts "xdg-open" (looked up on PATH) with the address as its one
  // argument, without a shell, and returns without waiting for it; the child
  // is reaped in the background. False for an address isOpenableURL refuses
  // or when the program cannot be started.
  static bool openURL(const std::string& url);
};

}  // namespace OrvantaPlatform
