/*
 * Sets up, once per process, the emulator and global settings that the benchmarks share; after a
 * failed start token_ stays null and rootNodeUri_ empty, so callers check failure() first.
 */
#include "orvanta/bench/BenchEnvironment.h"

#include <memory>

#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/platform/storage/Keychain.h"
#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaBench {

BenchEnvironment& BenchEnvironment::shared() {
  static BenchEnvironment environment;
  return environment;
}

BenchEnvironment::BenchEnvironment() {
  if (!emulator_.ok()) {
    failure_ = "emulator: " + emulator_.startError();
    return;
  }
  OrvantaPlatform::SystemLog::setSink([](const OrvantaPlatform::LogRecord&) {});
  // Must precede setToken below, so that the bench token goes into memory and not into another
  // keychain backend.
  OrvantaPlatform::Keychain::setBackend(OrvantaPlatform::Keychain::makeInMemory());
  emulator_.applyEnvironment();
  OrvantaSDK::setClientCredential(std::make_shared<const OrvantaSDK::OAuthCredential>(
      emulator_.consumerKey(), emulator_.consumerSecret()));
  emulator_.addUser("bench", "bench-password");
  auto [key, secret] = emulator_.issueAccessToken("bench");
  token_ = std::make_shared<const OrvantaSDK::OAuthCredential>(key, secret);
  // Same pair as token_, for code that reads the keychain instead of being handed a credential.
  OrvantaCore::TQNetworking::setToken(OrvantaSDK::OAuthCredential(key, secret));
  rootNodeUri_ = emulator_.rootNodeUri("bench");
}

}  // namespace OrvantaBench
