#pragma once

#include <string>

#include "orvanta/sdk/OAuthCredential.h"
#include "orvanta/testing/Emulator.h"

namespace OrvantaBench {

// One emulator for the whole benchmark process, started on first use, with
// the service's hosts routed to it, its client credential installed, an
// in-memory keychain holding an access token of the user "bench", and log
// records discarded (they would be written to the terminal otherwise).
class BenchEnvironment {
 public:
  static BenchEnvironment& shared();

  OrvantaTesting::Emulator& emulator() { return emulator_; }
  const OrvantaSDK::OAuthCredentialPtr& token() const { return token_; }
  const std::string& rootNodeUri() const { return rootNodeUri_; }
  // Empty when the emulator could not start.
  const std::string& failure() const { return failure_; }

 private:
  BenchEnvironment();

  OrvantaTesting::Emulator emulator_;
  OrvantaSDK::OAuthCredentialPtr token_;
  std::string rootNodeUri_;
  std::string failure_;
};

}  // namespace OrvantaBench
