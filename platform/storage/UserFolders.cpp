#include "orvanta/platform/storage/UserFolders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace OrvantaPlatform {

namespace {

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

std::filesystem::path xdgFolder(const char* variable, const char* belowHome) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return value;
  return homeFolder() / belowHome;
}

}  // namespace

std::filesystem::path userConfigFolder() {
  return xdgFolder("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path userDataFolder() {
  return xdgFolder("XDG_DATA_HOME", ".local/share");
}

bool makePrivateFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  // The first folder that cannot be made says why.
  if (folder.has_parent_path() && folder.parent_path() != folder &&
      !makePrivateFolder(folder.parent_path()))
    return false;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (std::filesystem::is_directory(folder, ec)) return true;
  errno = ENOTDIR;  // something else has the name
  return false;
}

FolderLock::FolderLock(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  // Blocks until the lock is free.
  while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace OrvantaPlatform
