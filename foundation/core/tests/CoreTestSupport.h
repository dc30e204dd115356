#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "orvanta/foundation/core/TQSystemUtils.h"
#include "orvanta/platform/storage/Keychain.h"
#include "orvanta/testing/TestSupport.h"

namespace OrvantaCore::testing {

using OrvantaTesting::ScopedEnv;
using OrvantaTesting::TempDir;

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
