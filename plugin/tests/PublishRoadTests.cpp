// The publish road for one file, as the upload manager builds it: the
// node-creation operation over the plug-in's node calls, and the file upload
// that depends on it.

#include <fstream>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/api/CreateNodeOperation.h"
#include "orvanta/foundation/core/FileURL.h"
#include "orvanta/foundation/networking/RunnableConditions.h"
#include "orvanta/platform/concurrency/OperationQueue.h"
#include "orvanta/platform/net/URLSession.h"
#include "orvanta/plugin/tests/NodeCallsFixture.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/uploading/FileUploadOperation.h"
#include "orvanta/uploading/UploadDestination.h"

using namespace OrvantaAmbrelPluginTest;
using OrvantaModel::NodeType;
using OrvantaTesting::ErrorIs;
using OrvantaTesting::Fault;

namespace {

// Runs single files through an operation queue against the emulator. The helper writes the bytes
// to disk, queues a node creation and an upload that takes its destination from it, and hands back
// the upload so that a test can read its result. The calls of one test share a session and a
// queue, and the state the emulator is in at each call decides where that file lands.
class PublishRoadTest : public NodeCallsTest {
 protected:
  void SetUp() override {
    NodeCallsTest::SetUp();
    // A fatal failure in the base set-up returns only from that function, so it has to be asked
    // for here before the rest is built.
    if (HasFatalFailure()) return;
    session_ = OrvantaPlatform::URLSession::make(
        OrvantaPlatform::URLSessionConfiguration::defaultConfiguration());
    queue_.setMaxConcurrentOperationCount(4);
  }
  void TearDown() override {
    // The queue is drained before the session is invalidated, because an upload still running
    // would lose the session it sends with.
    EXPECT_TRUE(queue_.waitUntilAllOperationsAreFinished(30s));
    session_->invalidateAndCancel();
    NodeCallsTest::TearDown();
  }

  // Uploads one file into the album; the created node's result.
  std::shared_ptr<OrvantaUploading::FileUploadOperation> publish(const std::string& name,
                                                                 const std::string& bytes) {
    auto path = state_.root() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    auto create = std::make_shared<OrvantaAPI::CreateNodeOperation>(
        root_, "Published%20from%20Ambrel", NodeType::album, nullptr, true, 5000, calls_,
        "CreateNodeOperation", OrvantaNetworking::RunnableConditions::alwaysRun());
    auto upload = OrvantaUploading::FileUploadOperation::make(
        std::make_shared<OrvantaCore::FileURL>(path),
        OrvantaUploading::makeUploadDestinationProvider(create), name, session_,
        "FileUploadOperation", OrvantaNetworking::RunnableConditions::alwaysRun());
    // The upload must not start before the creation has ended: its destination provider is made
    // from that operation, which has no node to give until then.
    upload->addDependency(create);
    queue_.addOperation(create);
    queue_.addOperation(upload);
    EXPECT_TRUE(upload->waitUntilFinished(30s));
    return upload;
  }

  OrvantaPlatform::URLSessionPtr session_;
  OrvantaPlatform::OperationQueue queue_{"publish road"};
};

TEST_F(PublishRoadTest, FilesGoToTheAlbumAndThenToItsOverflow) {
  auto first = publish("one.jpg", "first file");
  ASSERT_TRUE(first->result() && first->result()->ok());
  // The count is set to the same 5000 that was passed to the creation, so the second file goes to
  // the "-02" album. The third lands there too, which leaves two albums and not three.
  ASSERT_TRUE(emulator_.setAlbumImageCount("alice", kAlbumUrlName, 5000));
  auto second = publish("two.jpg", "second file");
  ASSERT_TRUE(second->result() && second->result()->ok())
      << second->result()->error()->debugDescription();
  auto third = publish("three.jpg", "third file");
  ASSERT_TRUE(third->result() && third->result()->ok());

  auto uploads = emulator_.uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0].albumUrlName, kAlbumUrlName);
  EXPECT_EQ(uploads[1].albumUrlName, std::string(kAlbumUrlName) + "-02");
  EXPECT_EQ(uploads[2].albumUrlName, std::string(kAlbumUrlName) + "-02");
  EXPECT_EQ(uploads[1].bytes, "second file");
  EXPECT_EQ(albumCount(), 2u);
  bool overflowNamed = false;
  for (const auto& node : emulator_.nodesOf("alice")) {
    overflowNamed |= node.getString("Name") == "Published from Ambrel (02)";
  }
  EXPECT_TRUE(overflowNamed);
}

TEST_F(PublishRoadTest, FailedNodeCreationLeavesTheUploadWithoutDestination) {
  emulator_.injectFault(root_ + "!children", Fault::withStatus(500, ""));
  auto upload = publish("lost.jpg", "bytes");
  auto result = upload->result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  // The upload still finishes, with an error of the upload's own domain instead of the creation's
  // status 500.
  EXPECT_THAT(result->error(),
              ErrorIs("OrvantaUploading.AbstractUploadOperation.OperationError", 1));
  EXPECT_TRUE(emulator_.uploads().empty());
}

}  // namespace
