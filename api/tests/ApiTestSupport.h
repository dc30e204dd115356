#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/api/TQAPIManager.h"
#include "orvanta/api/TQAPIRequest.h"
#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/foundation/core/tests/CoreTestSupport.h"
#include "orvanta/sdk/OAuthCredential.h"
#include "orvanta/sdk/OrvantaURLs.h"
#include "orvanta/testing/RoutedEmulator.h"
#include "orvanta/testing/TestSupport.h"

namespace OrvantaAPITest {

using namespace std::chrono_literals;

using OrvantaTesting::Collector;
using OrvantaTesting::eventually;

// A running emulator whose hosts the process routes to, with its client
// credential installed, and a manager of the test's own made after that.
class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator_ = std::make_unique<OrvantaTesting::RoutedEmulator>();
    ASSERT_TRUE(emulator_->route());
    manager_ = OrvantaAPI::TQAPIManager::make();
  }
  void TearDown() override {
    if (manager_) manager_->cancelAll();
    manager_.reset();
    emulator_.reset();
  }

  // A GET of API_V2_URL + path, without a token.
  static OrvantaAPI::TQAPIRequestPtr get(const std::string& path) {
    return OrvantaAPI::TQAPIRequest::make(OrvantaSDK::OrvantaURLs::API_V2_URL() + path,
                                          OrvantaSDK::HTTPMethod::Get, nullptr);
  }

  // Waits until every completion submitted to the manager so far has run: the
  // response queue answers in order.
  void drainResponses() {
    auto done = std::make_shared<Collector<int>>();
    manager_->makeRequest(nullptr, false,
                          [done](const OrvantaAPI::TQAPIResponsePtr&) { done->add(1); });
    ASSERT_TRUE(done->waitFor(1));
  }

  std::size_t recordedCount(const std::string& pathPrefix) const {
    std::size_t n = 0;
    for (const auto& r : emulator_->requests()) {
      if (r.path.starts_with(pathPrefix)) ++n;
    }
    return n;
  }

  std::unique_ptr<OrvantaTesting::RoutedEmulator> emulator_;
  std::shared_ptr<OrvantaAPI::TQAPIManager> manager_;
};

// An EmulatorTest whose user "alice" has an access token, stored as the
// process's token in an isolated keychain.
class SignedInEmulatorTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    emulator_->addUser("alice", "secret1");
    token_ = emulator_->issueAccessToken("alice");
    OrvantaCore::TQNetworking::setToken(OrvantaSDK::OAuthCredential(token_.first, token_.second));
  }
  void TearDown() override {
    OrvantaCore::TQNetworking::setToken(std::nullopt);
    EmulatorTest::TearDown();
  }

  // The recorded requests whose path is exactly path.
  std::vector<OrvantaTesting::RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<OrvantaTesting::RecordedRequest> out;
    for (const auto& r : emulator_->requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  OrvantaCore::testing::IsolatedEnvironment env_;
  std::pair<std::string, std::string> token_;
};

}  // namespace OrvantaAPITest
