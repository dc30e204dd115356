#include "orvanta/platform/storage/UserFolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "orvanta/testing/TestSupport.h"

namespace OrvantaPlatform {
namespace {

using OrvantaTesting::ScopedEnv;
using OrvantaTesting::TempDir;

TEST(UserFolders, FollowTheXDGVariablesOnlyWhenAbsolute) {
  TempDir home;
  ScopedEnv homeVariable("HOME", home.path().string());
  struct Case {
    std::optional<std::string> value;
    std::filesystem::path config, data;
  } cases[] = {
      {std::nullopt, home / ".config", home / ".local/share"},
      {"", home / ".config", home / ".local/share"},
      {"relative/dir", home / ".config", home / ".local/share"},
      {"/srv/xdg", "/srv/xdg", "/srv/xdg"},
  };
  for (const auto& c : cases) {
    ScopedEnv config("XDG_CONFIG_HOME", c.value);
    ScopedEnv data("XDG_DATA_HOME", c.value);
    EXPECT_EQ(userConfigFolder(), c.config) << c.value.value_or("(unset)");
    EXPECT_EQ(userDataFolder(), c.data) << c.value.value_or("(unset)");
  }
}

TEST(UserFolders, PrivateFoldersAreMadeWithTheirParentsAndLockable) {
  TempDir root;
  const auto leaf = root / "a/b/c";
  ASSERT_TRUE(makePrivateFolder(leaf));
  EXPECT_TRUE(makePrivateFolder(leaf));  // already there
  for (const auto& folder : {root / "a", root / "a/b", leaf}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  const auto file = root / "file";
  { std::ofstream(file) << "x"; }
  EXPECT_FALSE(makePrivateFolder(file));

  FolderLock lock(leaf);
  EXPECT_TRUE(lock.held());
  EXPECT_FALSE(FolderLock(root / "missing").held());
}

}  // namespace
}  // namespace OrvantaPlatform
