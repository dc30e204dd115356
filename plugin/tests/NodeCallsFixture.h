/*
 * Gives a node call test its own emulated service and the objects that talk to it. Set-up follows
 * the dependencies: routes, user, a token issued to that user, then the manager and the calls
 * built on it. The token is set through a static call, not on the manager, so tear-down has to
 * clear it for the next test.
 */
#pragma once

// The node calls' tests' set-up, shared with the publish road's: a routed
// emulator with alice signed in, an API manager and node calls over it.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/api/TQAPIManager.h"
#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/model/NodeType.h"
#include "orvanta/plugin/NodeCalls.h"
#include "orvanta/plugin/tests/PluginTestSupport.h"
#include "orvanta/sdk/OAuthCredential.h"
#include "orvanta/testing/RoutedEmulator.h"

namespace OrvantaAmbrelPluginTest {

// The URL name is this title with hyphens for spaces; change both together, as tests create by the
// first and look up by the second.
inline constexpr const char* kAlbumName = "Published from Ambrel";
inline constexpr const char* kAlbumUrlName = "Published-from-Ambrel";

class NodeCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emulator_.route());
    emulator_.addUser("alice", "secret1");
    auto [key, secret] = emulator_.issueAccessToken("alice");
    OrvantaCore::TQNetworking::setToken(OrvantaSDK::OAuthCredential(key, secret));
    root_ = emulator_.rootNodeUri("alice");
    manager_ = OrvantaAPI::TQAPIManager::make();
    // The 3 s bound how long the waiting forms block.
    calls_ = std::make_shared<OrvantaAmbrelPlugin::NodeCalls>(manager_, 3s);
  }

  void TearDown() override {
    // Tear-down also runs when set-up stopped at a failed assertion, and the manager is then still
    // null.
    if (manager_) manager_->cancelAll();
    OrvantaCore::TQNetworking::setToken(std::nullopt);
  }

  OrvantaPlatform::Result<OrvantaModel::NodePtr> createAlbum() {
    return calls_->createNodeAndWait(OrvantaModel::NodeType::album, kAlbumName, std::nullopt,
                                     root_);
  }

  std::vector<OrvantaTesting::RecordedRequest> childrenRequests() const {
    std::vector<OrvantaTesting::RecordedRequest> out;
    for (auto& r : emulator_.requests()) {
      if (r.method == "POST" && r.path == root_ + "!children") out.push_back(r);
    }
    return out;
  }

  std::size_t albumCount() const {
    std::size_t n = 0;
    for (const auto& node : emulator_.nodesOf("alice")) n += node.getString("Type") == "Album";
    return n;
  }

  // Declared first, so it is built before the members below and destroyed after them.
  IsolatedProcessState state_;
  OrvantaTesting::RoutedEmulator emulator_;
  std::string root_;
  std::shared_ptr<OrvantaAPI::TQAPIManager> manager_;
  std::shared_ptr<OrvantaAmbrelPlugin::NodeCalls> calls_;
};

}  // namespace OrvantaAmbrelPluginTest
