#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "foundation/core/TQSystemUtils.h"
#include "platform/Keychain.h"

namespace OrvantaCore::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("orvanta-core-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the scope, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Temporary XDG folders, an in-memory keychain and a known main bundle
// identifier: nothing a test does reaches the user's own files or keychain.
class IsolatedEnvironment {
 public:
  explicit IsolatedEnvironment(const std::string& bundleIdentifier = "com.example.Host")
      : config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
        data_("XDG_DATA_HOME", (dir_.path() / "data").string()) {
    OrvantaPlatform::Keychain::setBackend(OrvantaPlatform::Keychain::makeInMemory());
    TQSystemUtils::setMainBundleIdentifier(bundleIdentifier);
  }
  ~IsolatedEnvironment() {
    OrvantaPlatform::Keychain::setBackend(OrvantaPlatform::Keychain::makeInMemory());
  }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv config_;
  ScopedEnv data_;
};

// The keychain backends the store tests run on.
enum class KeychainKind { InMemory, File };

inline std::string keychainKindName(const ::testing::TestParamInfo<KeychainKind>& p) {
  return p.param == KeychainKind::File ? "File" : "InMemory";
}

// Installs the chosen backend (the environment's in-memory one, or a file
// keychain in its folder).
inline void useKeychain(KeychainKind kind, const IsolatedEnvironment& env) {
  if (kind == KeychainKind::File)
    OrvantaPlatform::Keychain::setBackend(
        OrvantaPlatform::Keychain::makeFile(env.root() / "keychain"));
}

}  // namespace OrvantaCore::testing
