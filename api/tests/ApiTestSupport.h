#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/TQAPIManager.h"
#include "api/TQAPIRequest.h"
#include "sdk/OAuthCredential.h"
#include "sdk/OrvantaURLs.h"
#include "testing/Emulator.h"

namespace OrvantaAPITest {

using namespace std::chrono_literals;

// Values that completions deliver from other threads, with bounded waits.
template <class T>
class Collector {
 public:
  void add(T value) {
    {
      std::lock_guard lock(m_);
      values_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  // True when at least n values arrived within the timeout.
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return values_.size() >= n; });
  }
  std::vector<T> values() const {
    std::lock_guard lock(m_);
    return values_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

// Polls pred until it holds or the timeout passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// A running emulator whose hosts the process routes to, with its client
// credential installed, and a manager of the test's own made after that.
class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator_ = std::make_unique<OrvantaTesting::Emulator>();
    ASSERT_TRUE(emulator_->ok()) << emulator_->startError();
    emulator_->applyEnvironment();
    savedCredential_ = OrvantaSDK::clientCredential();
    OrvantaSDK::setClientCredential(std::make_shared<const OrvantaSDK::OAuthCredential>(
        emulator_->consumerKey(), emulator_->consumerSecret()));
    manager_ = OrvantaAPI::TQAPIManager::make();
  }
  void TearDown() override {
    if (manager_) manager_->cancelAll();
    manager_.reset();
    emulator_.reset();
    OrvantaSDK::setClientCredential(savedCredential_);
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

  std::unique_ptr<OrvantaTesting::Emulator> emulator_;
  std::shared_ptr<OrvantaAPI::TQAPIManager> manager_;
  OrvantaSDK::OAuthCredentialPtr savedCredential_;
};

}  // namespace OrvantaAPITest
