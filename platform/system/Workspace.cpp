#include "orvanta/platform/system/Workspace.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvanta/platform/base/TextUtilities.h"
#include "orvanta/platform/concurrency/Thread.h"
#include "orvanta/platform/system/SystemLog.h"

extern char** environ;

namespace OrvantaPlatform {

bool Workspace::isOpenableURL(std::string_view url) {
  std::string_view rest;
  if (startsWithIgnoringCase(url, "https://"))
    rest = url.substr(8);
  else if (startsWithIgnoringCase(url, "http://"))
    rest = url.substr(7);
  else
    return false;
  // A host must follow the scheme.
  if (rest.empty() || rest.front() == '/') return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool Workspace::openURL(const std::string& url) {
  if (!isOpenableURL(url)) {
    SystemLog::plain("Workspace: refusing to open an address that is not http(s)");
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener's chatter must not mix into the caller's standard output.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  // Nor does it inherit the signals a caller's thread blocks (a command-line
  // host takes Ctrl-C on a thread of its own).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    SystemLog::plain(std::string("Workspace: cannot start xdg-open: ") + std::strerror(rc));
    return false;
  }
  auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  // xdg-open hands the address on and ends soon; without a thread to wait
  // for it, wait here.
  if (auto waiter = startThread(reap))
    waiter->detach();
  else
    reap();
  return true;
}

}  // namespace OrvantaPlatform
