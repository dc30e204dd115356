#pragma once

#include <filesystem>

namespace OrvantaPlatform {

// The user's folders after the XDG base-directory rules: the variable when it
// holds an absolute path, else the default below the home folder ($HOME, or
// the password database's entry).
std::filesystem::path userConfigFolder();  // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path userDataFolder();    // $XDG_DATA_HOME or ~/.local/share

// Creates the folder and its missing parents with mode 0700; true when it is
// a folder afterwards, else false with errno telling why.
bool makePrivateFolder(const std::filesystem::path& folder);

// An exclusive advisory lock on a folder, held while the object lives, so that
// read-change-write cycles of other processes do not interleave.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace OrvantaPlatform
