/*
 * Tests the coordinator that turns scheduled items into operations, hands them to a background
 * session and reports each outcome to a delegate. An upload passes through two stages, an
 * operation on the network manager and then a task of the session, and most tests here hold it in
 * one of them to see what scheduling, cancelling, suspending or counting does there. Suspending
 * before scheduling keeps an upload in the first stage, and a delayed answer from the emulator
 * keeps it in the second. Reports are gathered by a recording delegate, and tests wait for a total
 * number of them before reading the values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/foundation/core/TQSystemUtils.h"
#include "orvanta/foundation/networking/NetworkManager.h"
#include "orvanta/platform/system/PowerMonitor.h"
#include "orvanta/platform/system/Reachability.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/uploading/QueueBackgroundUploadOperation.h"
#include "orvanta/uploading/TQUploadSessionCoordinator.h"
#include "orvanta/uploading/tests/BackgroundTestSupport.h"

using namespace OrvantaUploading;
using namespace OrvantaUploadingTest;
using OrvantaTesting::ErrorIs;
using OrvantaTesting::Fault;

namespace {

// Keeps the item and its response together in one entry, since completions of several uploads may
// arrive in either order.
struct ItemCompletion {
  TQUploadingItemPtr item;
  UploadResponse response;
};

// Stores each callback in its own collector. The count passed to waitFor is the total since the
// test began, so a second completion is awaited with 2, not with another 1.
class RecordingCoordinatorDelegate : public TQUploadSessionCoordinatorDelegate {
 public:
  void didCompleteUpload(const TQUploadingItemPtr& item, const UploadResponse& response) override {
    completions.add({item, response});
  }
  void didProgressUpload(const TQUploadingItemPtr& item, std::int64_t sent,
                         std::int64_t expected) override {
    // Keeps the identifier instead of the item, which is enough to compare, next to both byte
    // counts exactly as they were received.
    progress.add({item->uploadIdentifier(), sent, expected});
  }
  // Recorded apart from completions, because an upload can complete without ever having started,
  // for example when it is cancelled while suspended.
  void willStartUpload(const TQUploadingItemPtr& item) override { started.add(item); }

  Collector<ItemCompletion> completions;
  Collector<Progress> progress;
  Collector<TQUploadingItemPtr> started;
};

class UploadSessionCoordinatorTest : public BackgroundSessionTest {
 protected:
  void SetUp() override {
    BackgroundSessionTest::SetUp();
    // Leaves the members null if the base set-up failed, which is why TearDown checks the
    // coordinator before using it.
    if (HasFatalFailure()) return;
    network_ = OrvantaNetworking::NetworkManager::make(
        OrvantaPlatform::FakeReachability::make(),
        std::make_shared<OrvantaNetworking::PlatformPowerManager>(
            std::make_shared<OrvantaPlatform::FakePowerMonitor>()));
    provider_ = std::make_shared<TestItemProvider>();
    coordinatorDelegate_ = std::make_shared<RecordingCoordinatorDelegate>();
    coordinator_ = TQUploadSessionCoordinator::make(provider_, network_);
    // Set before any test schedules an item, so that no report can be missed.
    coordinator_->setDelegate(coordinatorDelegate_);
  }

  void TearDown() override {
    // Ends the session's outstanding tasks before the base fixture takes down what they talk to.
    if (coordinator_) coordinator_->sessionManager()->invalidateAndCancel();
    BackgroundSessionTest::TearDown();
  }

  // Registers an item with a file of 8192 bytes. The file is written in either case: withFile only
  // decides whether the item is marked as prepared. The fixed seed gives all items the same
  // content, so tests tell uploads apart by name.
  std::shared_ptr<TestItem> item(const std::string& id, bool withFile = true) {
    auto path = writeFile(id + ".jpg", randomBytes(8192, 11));
    auto made = std::make_shared<TestItem>(id, album_, id + ".jpg", path, 8192);
    if (withFile) made->markPrepared();
    provider_->add(made);
    return made;
  }

  // Asks for the operations filed under this coordinator's session name. They are looked up anew
  // at each call, so the result is a snapshot that can change between two calls.
  std::vector<std::shared_ptr<QueueBackgroundUploadOperation>> operations() const {
    return network_->operations<QueueBackgroundUploadOperation>(
        QueueBackgroundUploadOperation::kIdentifier,
        OrvantaNetworking::AnyHashable(TQUploadSessionCoordinator::sessionName()));
  }

  std::shared_ptr<OrvantaNetworking::NetworkManager> network_;
  std::shared_ptr<TestItemProvider> provider_;
  std::shared_ptr<RecordingCoordinatorDelegate> coordinatorDelegate_;
  std::shared_ptr<TQUploadSessionCoordinator> coordinator_;
};

// The session name, its configuration and the shared container are all derived from the main
// bundle's identifier, and the coordinator must have made itself the session manager's delegate.
TEST_F(UploadSessionCoordinatorTest, SessionComesFromTheMainBundleAndReportsToTheCoordinator) {
  const std::string bundle = OrvantaCore::TQSystemUtils::mainBundleIdentifier();
  EXPECT_EQ(TQUploadSessionCoordinator::sessionName(), bundle + ".uploading");
  const auto& config = coordinator_->sessionManager()->urlSessionConfig();
  EXPECT_EQ(config.identifier, bundle + ".uploading");
  EXPECT_EQ(config.sharedContainerIdentifier, "group." + bundle);
  EXPECT_EQ(config.timeoutIntervalForRequest, 300);
  EXPECT_TRUE(config.sessionSendsLaunchEvents);
  EXPECT_EQ(coordinator_->sessionManager()->delegate(), coordinator_);
  EXPECT_EQ(coordinator_->state(), TQUploadSessionCoordinator::State::active);

  // A manager handed in reports to the coordinator too.
  auto supplied = TQUploadSessionCoordinator::make(provider_, network_, manager_);
  EXPECT_EQ(supplied->sessionManager(), manager_);
  EXPECT_EQ(manager_->delegate(), supplied);
}

// Follows one upload from scheduling to the emulator. Both the delegate's view and the service's
// view are checked, as either could be right without the other.
TEST_F(UploadSessionCoordinatorTest, ScheduledItemUploadsIntoItsAlbumAndReportsAsItself) {
  auto one = item("one");
  coordinator_->scheduleUpload(one);
  ASSERT_TRUE(coordinatorDelegate_->completions.waitFor(1));
  auto done = coordinatorDelegate_->completions.values()[0];
  EXPECT_EQ(done.item, one);
  EXPECT_EQ(done.response.status(), UploadResponse::Status::success);
  // Fatal on a wrong count, since the next line reads the first element.
  ASSERT_EQ(coordinatorDelegate_->started.values().size(), 1u);
  EXPECT_EQ(coordinatorDelegate_->started.values()[0], one);
  auto progress = coordinatorDelegate_->progress.values();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().identifier, "one");
  // The last progress report must reach the full file size of 8192 bytes. How many reports come
  // before it is left open.
  EXPECT_EQ(progress.back().sent, 8192);

  auto uploads = emulator_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].albumUri, album_);
  EXPECT_EQ(uploads[0].fileName, "one.jpg");
  // The item's album has to arrive as the album header of the request, not merely as the place
  // where the emulator stored the file.
  EXPECT_EQ(uploadRequests()[0].header("X-Orva-AlbumUri"), album_);
}

// Schedules the same item three times: twice in a row, and once more when the session has the
// task. Each stage has to recognize the duplicate for itself.
TEST_F(UploadSessionCoordinatorTest, SecondSchedulingOfAnItemIsIgnored) {
  OrvantaPlatform::ScopedLogCapture logs;
  // Holds the answer back for a second, so the upload is still under way when the third scheduling
  // is tried.
  injectUploadFault(Fault::delayed(1000ms));
  auto twice = item("twice");
  coordinator_->scheduleUpload(twice);
  coordinator_->scheduleUpload(twice);
  EXPECT_TRUE(logs.contains("Upload for twice.jpg already exist."));
  // Again once the operation has handed the upload over to the session.
  ASSERT_TRUE(eventually([&] { return coordinator_->sessionManager()->hasTask("twice"); }));
  coordinator_->scheduleUpload(twice);
  ASSERT_TRUE(coordinatorDelegate_->completions.waitFor(1));
  // One start and one request for three calls. The completion awaited above shows that the first
  // scheduling was not disturbed.
  EXPECT_EQ(coordinatorDelegate_->started.values().size(), 1u);
  EXPECT_EQ(uploadRequests().size(), 1u);
}

TEST_F(UploadSessionCoordinatorTest, OperationFinishingAfterItsUploadEndedNeitherCountsNorBlocks) {
  // The operation is held between its hand-over and its finish (a thread put
  // aside under load) while its upload fails, is reported and is retried.
  injectUploadFault(
      Fault::withStatus(500, R"({"stat":"fail","code":62,"message":"No file"})").exact().once(),
      "/again.jpg");
  // Keeps the operation from starting, so that it can be fetched and given an observer first.
  // Otherwise it might finish before the observer was in place.
  coordinator_->suspendUploads();
  auto again = item("again");
  coordinator_->scheduleUpload(again);
  auto held = operations();
  ASSERT_EQ(held.size(), 1u);
  // The shared future can be copied into the observer, while the test keeps the promise and
  // decides when the operation may go on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks on the announcement that the operation is about to finish, not on the finish itself, so
  // isFinished stays false for as long as the observer waits.
  held[0]->addObserver([released](OrvantaPlatform::Operation&, const std::string& key,
                                  OrvantaPlatform::Operation::Change change) {
    if (key == OrvantaPlatform::Operation::kIsFinished &&
        change == OrvantaPlatform::Operation::Change::Will) {
      // Bounded, so the operation's thread cannot be held for good if the release does not come.
      released.wait_for(std::chrono::seconds(10));
    }
  });
  coordinator_->resumeUploads();
  ASSERT_TRUE(coordinatorDelegate_->completions.waitFor(1));
  // The fault applies to the first request only. That one ends with service code 62, which is
  // retriable, and the retry below gets a normal answer.
  EXPECT_EQ(coordinatorDelegate_->completions.values()[0].response.status(),
            UploadResponse::Status::retriableError);
  // Confirms the situation under test: the upload has passed to the session and ended there, while
  // its operation still exists unfinished.
  EXPECT_TRUE(held[0]->handedOver());
  EXPECT_FALSE(held[0]->isFinished());
  // Nothing is in flight any more: the queue would wait for a report that
  // never comes to start the next upload.
  EXPECT_EQ(coordinator_->uploadsInFlight(), 0);
  // The retry is not taken for a second scheduling of the same upload.
  coordinator_->scheduleUpload(again);
  // Released only after the retry was scheduled, so the retry met the unfinished operation.
  // Releasing earlier would leave nothing to test.
  release.set_value();
  ASSERT_TRUE(coordinatorDelegate_->completions.waitFor(2));
  EXPECT_EQ(coordinatorDelegate_->completions.values()[1].response.status(),
            UploadResponse::Status::success);
  // One stored upload from two attempts, as the first was refused.
  EXPECT_EQ(emulator_->uploads().size(), 1u);
}

// Covers two ways of having no file to send. Both are reported without an operation being made, so
// nothing stays behind that would count as in flight.
TEST_F(UploadSessionCoordinatorTest, MissingFileIsARetriableCompletionAtOnce) {
  // This item is not marked as prepared, although its file exists on disk.
  auto absent = item("absent", false);
  auto deleted = item("deleted");
  // This item was prepared, but the file has gone since, so the coordinator must look at the disk
  // and not rely on the item's path alone.
  std::filesystem::remove(*deleted->filePath());
  coordinator_->scheduleUpload(absent);
  coordinator_->scheduleUpload(deleted);
  // Reported during the call, on the coordinator's queue.
  auto completions = coordinatorDelegate_->completions.values();
  ASSERT_EQ(completions.size(), 2u);
  for (const auto& done : completions) {
    EXPECT_EQ(done.response.status(), UploadResponse::Status::retriableError);
    // The missing file is wrapped like a transport failure, which makes the outcome retriable. The
    // actual cause is in the underlying error.
    EXPECT_THAT(done.response.error(), ErrorIs(UploadError::network));
    ASSERT_TRUE(done.response.error()->underlying);
    EXPECT_THAT(done.response.error()->underlying, ErrorIs("NSCocoaErrorDomain", 0));
    EXPECT_EQ(done.response.error()->underlying->localizedDescription(), "Upload file missing.");
  }
  EXPECT_TRUE(operations().empty());
  EXPECT_EQ(coordinator_->uploadsInFlight(), 0);
}

// While suspended, an upload becomes an operation and is counted, but neither starts nor sends a
// request.
TEST_F(UploadSessionCoordinatorTest, SuspendedOperationsWaitForTheResume) {
  coordinator_->suspendUploads();
  EXPECT_EQ(coordinator_->state(), TQUploadSessionCoordinator::State::suspended);
  auto held = item("held");
  coordinator_->scheduleUpload(held);
  ASSERT_EQ(operations().size(), 1u);
  // The operation itself carries the delay, so it is listed and waiting rather than kept back by
  // the coordinator.
  EXPECT_TRUE(operations()[0]->delayOperationStart());
  EXPECT_EQ(coordinator_->uploadsInFlight(), 1);
  // Expects the wait to run out. It comes before the request check, to give a wrongly started
  // operation time to show itself.
  EXPECT_FALSE(coordinatorDelegate_->started.waitFor(1, 300ms));
  EXPECT_TRUE(uploadRequests().empty());

  coordinator_->resumeUploads();
  EXPECT_EQ(coordinator_->state(), TQUploadSessionCoordinator::State::active);
  ASSERT_TRUE(coordinatorDelegate_->completions.waitFor(1));
  EXPECT_EQ(coordinatorDelegate_->completions.values()[0].response.status(),
            UploadResponse::Status::success);
  EXPECT_EQ(coordinator_->uploadsInFlight(), 0);
}

// The counterpart for the second stage: here the upload already belongs to the session when the
// suspension comes.
TEST_F(UploadSessionCoordinatorTest, SuspendPausesTheSessionsTasks) {
  injectUploadFault(Fault::delayed(500ms));
  auto paused = item("paused");
  coordinator_->scheduleUpload(paused);
  // The task runs: its body has gone, the answer is held back.
  ASSERT_TRUE(coordinatorDelegate_->progress.waitFor(1));
  coordinator_->suspendUploads();
  // The wait of 1500 ms is longer than the emulator's delay of 500 ms, so an unpaused task would
  // have completed within it.
  EXPECT_FALSE(coordinatorDelegate_->completions.waitFor(1, 1500ms));
  coordinator_->resumeUploads();
  ASSERT_TRUE(coordinatorDelegate_->completions.waitFor(1));
  EXPECT_EQ(coordinatorDelegate_->completions.values()[0].response.status(),
            UploadResponse::Status::success);
}

// A cancelled upload must give one completion from whichever stage holds it: none would leave the
// item waiting, and two would end it twice.
TEST_F(UploadSessionCoordinatorTest, EveryCancelledUploadReportsOnce) {
  // Before the hand-over, even while suspended: the operation reports.
  coordinator_->suspendUploads();
  auto waiting = item("waiting");
  coordinator_->scheduleUpload(waiting);
  // The operation has been told not to start, yet the cancellation must get through without a
  // resume.
  coordinator_->cancelBackgroundUpload("waiting");
  ASSERT_TRUE(coordinatorDelegate_->completions.waitFor(1));
  EXPECT_EQ(coordinatorDelegate_->completions.values()[0].item, waiting);
  EXPECT_EQ(coordinatorDelegate_->completions.values()[0].response.status(),
            UploadResponse::Status::cancelled);
  // Polled, because the report may arrive before the operation has left the network manager.
  EXPECT_TRUE(eventually([&] { return operations().empty(); }));
  coordinator_->resumeUploads();

  // After it: the session reports.
  injectUploadFault(Fault::delayed(2000ms));
  auto running = item("running");
  coordinator_->scheduleUpload(running);
  ASSERT_TRUE(eventually([&] { return coordinator_->sessionManager()->hasTask("running"); }));
  coordinator_->cancelBackgroundUpload("running");
  ASSERT_TRUE(coordinatorDelegate_->completions.waitFor(2));
  auto done = coordinatorDelegate_->completions.values()[1];
  EXPECT_EQ(done.item, running);
  EXPECT_EQ(done.response.status(), UploadResponse::Status::cancelled);
  // Both stages have had their turn, so a third completion would be a duplicate. The short wait
  // lets a late one arrive.
  EXPECT_FALSE(coordinatorDelegate_->completions.waitFor(3, 300ms));
  // Only the second upload started; the first was cancelled before its operation ran.
  EXPECT_EQ(coordinatorDelegate_->started.values().size(), 1u);
  EXPECT_TRUE(emulator_->uploads().empty());
}

// Both operations belong to the same session name, so cancelling has to pick by the item's
// identifier and not by the group.
TEST_F(UploadSessionCoordinatorTest, CancellingOneOfTwoWaitingUploadsLeavesTheOther) {
  coordinator_->suspendUploads();
  auto cancelled = item("cancelled");
  auto kept = item("kept");
  coordinator_->scheduleUpload(cancelled);
  coordinator_->scheduleUpload(kept);
  coordinator_->cancelBackgroundUpload("cancelled");
  coordinator_->resumeUploads();
  ASSERT_TRUE(coordinatorDelegate_->completions.waitFor(2));
  // Chooses the expected status by item, because nothing fixes which of the two completes first.
  for (const auto& done : coordinatorDelegate_->completions.values()) {
    EXPECT_EQ(done.response.status(), done.item == kept ? UploadResponse::Status::success
                                                        : UploadResponse::Status::cancelled)
        << done.item->uploadIdentifier();
  }
  ASSERT_EQ(emulator_->uploads().size(), 1u);
  EXPECT_EQ(emulator_->uploads()[0].fileName, "kept.jpg");
}

// Calls the session callbacks directly, without an upload, so that the exact pairs of counts are
// under the test's control.
TEST_F(UploadSessionCoordinatorTest, ProgressReachesTheDelegateWithBothCountsUnchanged) {
  auto& manager = *coordinator_->sessionManager();
  item("reported");  // known to the item provider
  // Under way, at the end, and past an expected count other than the file's size.
  const std::vector<std::pair<std::int64_t, std::int64_t>> reports = {
      {0, 8192}, {4096, 8192}, {100, 9000}, {8192, 8192}};
  // The pair 100 of 9000 differs from the item's size of 8192. It must be passed on as it is,
  // neither corrected to the file size nor dropped.
  for (const auto& [sent, expected] : reports) {
    coordinator_->sessionManager(manager, "reported", sent, expected);
  }
  // Read without waiting, so the reports must have reached the delegate by the time each call
  // returns.
  auto progress = coordinatorDelegate_->progress.values();
  ASSERT_EQ(progress.size(), reports.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(progress[i].identifier, "reported");
    EXPECT_EQ(progress[i].sent, reports[i].first) << i;
    EXPECT_EQ(progress[i].expected, reports[i].second) << i;
  }
}

// The file exists when the item is scheduled and is gone when the operation runs. That gets past
// the check made at scheduling and makes the creation of the session task fail instead.
TEST_F(UploadSessionCoordinatorTest, FailedHandOverIsReportedAsItsError) {
  coordinator_->suspendUploads();
  auto vanishing = item("vanishing");
  coordinator_->scheduleUpload(vanishing);
  std::filesystem::remove(*vanishing->filePath());
  coordinator_->resumeUploads();
  ASSERT_TRUE(coordinatorDelegate_->completions.waitFor(1));
  auto done = coordinatorDelegate_->completions.values()[0];
  EXPECT_EQ(done.item, vanishing);
  // The status is the same as for a file missing at scheduling. Only the underlying error tells
  // the two apart.
  EXPECT_EQ(done.response.status(), UploadResponse::Status::retriableError);
  ASSERT_TRUE(done.response.error() && done.response.error()->underlying);
  EXPECT_THAT(done.response.error()->underlying,
              ErrorIs(QueueBackgroundUploadOperation::OperationError::failedToCreateUploadTask));
}

// The provider finds no item for these identifiers, so neither a completion nor a progress report
// can be attributed. Each is logged and dropped, without calling the delegate with a null item.
TEST_F(UploadSessionCoordinatorTest, UnresolvedIdentifiersReachNoDelegate) {
  OrvantaPlatform::ScopedLogCapture logs;
  auto& manager = *coordinator_->sessionManager();
  auto response = makeUploadResponse(std::nullopt, nullptr);
  for (const char* identifier : {"", "nil", "broken", "unknown"}) {
    coordinator_->sessionManager(manager, identifier, response);
    coordinator_->sessionManager(manager, identifier, 1, 2);
    EXPECT_TRUE(
        logs.contains(std::string("Failed to resolve item for upload identifier: ") + identifier));
  }
  EXPECT_TRUE(coordinatorDelegate_->completions.values().empty());
  EXPECT_TRUE(coordinatorDelegate_->progress.values().empty());
}

// Checks that the count is the sum of both stages and that it returns to zero when both are empty.
TEST_F(UploadSessionCoordinatorTest, InFlightCountsOperationsAndTasksApart) {
  coordinator_->suspendUploads();
  coordinator_->scheduleUpload(item("a"));
  coordinator_->scheduleUpload(item("b"));
  // Both uploads are waiting operations here, with no task in the session yet.
  EXPECT_EQ(coordinator_->uploadsInFlight(), 2);
  // A task of the session counts as well, whatever made it.
  auto extra = manager_->uploadTask(request("x.jpg"), file("x.jpg"), "x");
  ASSERT_TRUE(extra);
  // Shares the network manager and the session name with the first coordinator but uses the other
  // session manager. It therefore sees the same two operations plus the one extra task, which
  // makes 3.
  auto supplied = TQUploadSessionCoordinator::make(provider_, network_, manager_);
  EXPECT_EQ(supplied->uploadsInFlight(), 3);
  coordinator_->resumeUploads();
  ASSERT_TRUE(coordinatorDelegate_->completions.waitFor(2));
  // Polled, since an operation or task may still be counted for a moment after its completion was
  // reported. The extra task belongs to the other session manager and does not keep this count up.
  EXPECT_TRUE(eventually([&] { return coordinator_->uploadsInFlight() == 0; }));
}

}  // namespace
