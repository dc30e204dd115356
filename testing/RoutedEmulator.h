#pragma once

// An emulator that the process talks to: started, the service's hosts routed
// to it (Emulator::applyEnvironment) and its client credential installed in
// the SDK until it ends. Header-only, for the suites that link the SDK.
//
//   OrvantaTesting::RoutedEmulator emulator_;
//   void SetUp() override { ASSERT_TRUE(emulator_.route()); ... }

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "orvanta/testing/ClientCredentialScope.h"
#include "orvanta/testing/Emulator.h"

namespace OrvantaTesting {

class RoutedEmulator : public Emulator {
 public:
  explicit RoutedEmulator(EmulatorOptions options = {}) : Emulator(std::move(options)) {}

  // Fails with the start error when the emulator did not start.
  ::testing::AssertionResult route() {
    if (!ok())
      return ::testing::AssertionFailure() << "the emulator did not start: " << startError();
    applyEnvironment();
    credential_.emplace(consumerKey(), consumerSecret());
    return ::testing::AssertionSuccess();
  }

 private:
  std::optional<ClientCredentialScope> credential_;
};

}  // namespace OrvantaTesting
