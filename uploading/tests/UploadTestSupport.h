#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "orvanta/api/TQAPIManager.h"
#include "orvanta/api/TQAPIRequest.h"
#include "orvanta/foundation/core/FileURL.h"
#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/foundation/core/tests/CoreTestSupport.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/concurrency/OperationQueue.h"
#include "orvanta/platform/net/URLSession.h"
#include "orvanta/sdk/OAuthCredential.h"
#include "orvanta/sdk/OrvantaURLs.h"
#include "orvanta/testing/RoutedEmulator.h"
#include "orvanta/testing/TestSupport.h"

namespace OrvantaUploadingTest {

using namespace std::chrono_literals;

using OrvantaTesting::eventually;

// The same size and seed give the same bytes on every platform, as the standard fixes the output
// of mt19937, so a test can rebuild the content instead of keeping it.
inline std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(gen() & 0xFF);
  return bytes;
}

// Injects a fault on the upload host, for the path prefix given.
inline void injectUpload(OrvantaTesting::Emulator& emulator, OrvantaTesting::Fault fault,
                         const std::string& path = "/") {
  // Overwrites any host the caller set in the fault.
  fault.host = "upload." + emulator.domain();
  emulator.injectFault(path, std::move(fault));
}

// A file provider over a plain file that counts its clean-ups, or fails.
class CountingFileProvider : public OrvantaCore::FileURLProvider {
 public:
  explicit CountingFileProvider(std::filesystem::path path) : path_(std::move(path)) {}
  void getFileURL(OrvantaCore::FileURLHandler handler) override {
    // The handler runs before getFileURL returns, with either the error or the path.
    if (failure) {
      handler(failure);
      return;
    }
    handler(path_);
  }
  void cleanupFileURL() override { ++cleanups; }

  // Null means the path is delivered. It is a plain member without locking, so set it before the
  // provider is shared with another thread.
  OrvantaPlatform::ErrorPtr failure;
  // Atomic, so a test can read the count while another thread raises it.
  std::atomic<int> cleanups{0};

 private:
  std::filesystem::path path_;
};

// A running emulator with the user "alice", her access token in an
// in-memory keychain, the client credential installed, a URL session and an
// operation queue made after the process was routed to the emulator.
class UploadEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator_ = std::make_unique<OrvantaTesting::RoutedEmulator>();
    // A failure here leaves SetUp early, and googletest still runs TearDown, which is why that
    // method checks the queue and session for null.
    ASSERT_TRUE(emulator_->route());
    emulator_->addUser("alice", "pw1");
    auto [key, secret] = emulator_->issueAccessToken("alice");
    OrvantaCore::TQNetworking::setToken(OrvantaSDK::OAuthCredential(key, secret));
    session_ = OrvantaPlatform::URLSession::make(
        OrvantaPlatform::URLSessionConfiguration::defaultConfiguration());
    queue_ = std::make_unique<OrvantaPlatform::OperationQueue>("upload tests");
    queue_->setMaxConcurrentOperationCount(4);
  }

  void TearDown() override {
    if (queue_) {
      // Cancelling first keeps the wait short. EXPECT, unlike ASSERT, lets the rest of the
      // clean-up run after a timeout.
      queue_->cancelAllOperations();
      EXPECT_TRUE(queue_->waitUntilAllOperationsAreFinished(20s));
    }
    if (session_) session_->invalidateAndCancel();
    if (manager_) manager_->cancelAll();
    // The token is set through a static call and would otherwise outlast this test.
    OrvantaCore::TQNetworking::setToken(std::nullopt);
    emulator_.reset();
  }

  std::filesystem::path writeFile(const std::string& name, const std::string& bytes) {
    auto path = env_.root() / name;
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // the path is returned. Binary mode prevents newline translation.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  void injectUploadFault(OrvantaTesting::Fault fault, const std::string& path = "/") {
    injectUpload(*emulator_, std::move(fault), path);
  }

  // A new album node under alice's root; its URI, or "" on failure.
  std::string createAlbum(const std::string& name, const std::string& urlName) {
    if (!manager_) manager_ = OrvantaAPI::TQAPIManager::make();
    auto request = OrvantaAPI::TQAPIRequest::make(
        OrvantaSDK::OrvantaURLs::API_URL() + emulator_->rootNodeUri("alice") + "!children",
        OrvantaSDK::HTTPMethod::Post, OrvantaCore::TQNetworking::tokenCredential(), true);
    if (!request) return {};
    request->setBodyParameter("Name", OrvantaPlatform::Value(name));
    request->setBodyParameter("Type", OrvantaPlatform::Value("Album"));
    request->setBodyParameter("UrlName", OrvantaPlatform::Value(urlName));
    // The callback shares ownership of the semaphore and the string, so a response that arrives
    // after the 10 second timeout does not write into a finished stack frame.
    auto done = std::make_shared<OrvantaPlatform::DispatchSemaphore>(0);
    auto uri = std::make_shared<std::string>();
    manager_->makeRequest(request, false,
                          [done, uri](const OrvantaAPI::TQAPIResponsePtr& response) {
                            const OrvantaPlatform::Value* node = nullptr;
                            if (response->json) {
                              if (auto* r = response->json->find("Response")) node = r->get("Node");
                            }
                            if (node) *uri = node->getString("Uri").value_or("");
                            // Signals even when no node was found, so a failed request ends the
                            // wait with an empty URI.
                            done->signal();
                          });
    if (!done->waitFor(10s)) return {};
    return *uri;
  }

  // The "/api/v2/album/<key>" of an album node, or "".
  std::string albumOf(const std::string& nodeUri) const {
    // Keep this local copy: the albums pointer refers into it.
    auto state = emulator_->state();
    const auto* albums = state.get("albums") ? state.get("albums")->asArray() : nullptr;
    if (!albums) return {};
    for (const auto& album : *albums) {
      // An album without a nodeUri yields an empty optional, which equals no string, not even "".
      if (album.getString("nodeUri") == nodeUri) return album.getString("uri").value_or("");
    }
    return {};
  }

  // The recorded requests to the upload host.
  std::vector<OrvantaTesting::RecordedRequest> uploadRequests() const {
    std::vector<OrvantaTesting::RecordedRequest> out;
    for (auto& r : emulator_->requests()) {
      if (r.host.starts_with("upload.")) out.push_back(r);
    }
    return out;
  }

  OrvantaCore::testing::IsolatedEnvironment env_;
  std::unique_ptr<OrvantaTesting::RoutedEmulator> emulator_;
  OrvantaPlatform::URLSessionPtr session_;
  std::unique_ptr<OrvantaPlatform::OperationQueue> queue_;
  std::shared_ptr<OrvantaAPI::TQAPIManager> manager_;
};

}  // namespace OrvantaUploadingTest
