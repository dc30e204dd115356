#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "orvanta/sdk/OAuthCredential.h"
#include "orvanta/testing/Emulator.h"

namespace OrvantaSDK::testing {

// One emulator for a suite (starting one makes a CA and a certificate), the
// service's hosts routed to it and the user "alice" on it. Each test starts
// without faults or recorded requests, with the emulator's client
// credential installed and a token of alice's; the credential is removed
// after the test.
class EmulatorSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = new OrvantaTesting::Emulator();
    if (!emulator_->ok()) return;
    emulator_->applyEnvironment();
    emulator_->addUser("alice", "password1");
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(emulator_->ok()) << emulator_->startError();
    emulator_->clearFaults();
    emulator_->clearRequests();
    setClientCredential(
        std::make_shared<OAuthCredential>(emulator_->consumerKey(), emulator_->consumerSecret()));
    const auto [key, secret] = emulator_->issueAccessToken("alice");
    token_ = std::make_shared<OAuthCredential>(key, secret);
  }
  void TearDown() override { setClientCredential(nullptr); }

  static inline OrvantaTesting::Emulator* emulator_ = nullptr;
  OAuthCredentialPtr token_;
};

}  // namespace OrvantaSDK::testing
