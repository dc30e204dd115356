/*
 * Checks the upload queue's rules one at a time: calls made before a session exists, items handed
 * over in a finished state, retries, duplicates, the three slots, removal, and replacing the
 * session. Calls that change the queue are carried out later on its access queue, while getters
 * wait for what was queued before them, so tests call a getter to be sure that earlier calls have
 * taken effect. Notices arrive through the main queue, which is why drainMain comes before a check
 * that none, or exactly one, was sent. Item histories, prepare calls and the emulator's requests
 * then show which steps each attempt went through.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/uploading/UploadResponse.h"
#include "orvanta/uploading/tests/UploadQueueTestSupport.h"

using namespace OrvantaUploading;
using namespace OrvantaUploadingTest;
using OrvantaTesting::Fault;
using S = TQUploadingItemStatus;

namespace {

// Drops the messages and keeps the order. The history holds changes only, so the status an item
// was made with is not in it: a queued item that uploads gives preparing, uploading, success.
std::vector<S> statuses(const TestItem& item) {
  std::vector<S> out;
  for (const auto& [status, message] : item.history()) out.push_back(status);
  return out;
}

// The calls must neither crash nor touch the item. Each leaves a log line with its operation's
// name, and setPaused logs under the name "paused".
TEST(TQUploadingWithoutSession, CallsThatNeedTheCoordinatorOnlyLog) {
  OrvantaPlatform::ScopedLogCapture logs;
  auto uploading = TQUploading::make();
  auto item = std::make_shared<TestItem>("id", "/api/v2/album/A", "a.jpg", std::nullopt, 10);
  uploading->queueUploads({item});
  uploading->setPaused(true);
  uploading->cancelUpload("id");
  uploading->cancelAll();
  uploading->overrideDuplicate("id");
  uploading->registerBackgroundCompletionHandler([] {});
  // A getter waits for everything queued before it.
  EXPECT_FALSE(uploading->queueContentToShow());
  // Still false although setPaused(true) came before: without a coordinator the request is
  // dropped, not remembered for a later session.
  EXPECT_FALSE(uploading->paused());
  EXPECT_FALSE(uploading->coordinator());
  EXPECT_EQ(item->prepareCalls(), 0);
  for (const char* operation : {"queueUploads", "paused", "cancelUpload", "cancelAll",
                                "overrideDuplicate", "registerBackgroundCompletionHandler"}) {
    EXPECT_TRUE(logs.contains(std::string(operation) +
                              " does nothing before initSession has made a session."))
        << operation;
  }
}

TEST(TQUploadingWithoutSession, NothingExpectedReadsAsComplete) {
  auto uploading = TQUploading::make();
  // The two kinds of progress differ when nothing is known: the total reads 1, since no bytes are
  // outstanding, while a single unknown upload or album reads 0.
  EXPECT_FLOAT_EQ(uploading->totalByteProgress(), 1);
  EXPECT_FLOAT_EQ(uploading->percentCompleteByUploadID("unknown"), 0);
  EXPECT_FLOAT_EQ(uploading->percentCompleteByDestinationURI("/api/v2/album/none"), 0);
  EXPECT_FALSE(uploading->isCurrentlyUploading());
  EXPECT_EQ(TQUploading::instance(), TQUploading::instance());
}

TEST_F(TQUploadingTest, OneItemUploadsAndReportsItsProgressInOrder) {
  auto one = item("one.jpg", 256 * 1024);
  uploading_->queueUploads({one});
  ASSERT_TRUE(settle({one}));

  EXPECT_EQ(one->status(), S::success);
  auto uploads = emulator_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // On success the item's message carries the URI of the new album image, not a text for display.
  EXPECT_EQ(one->message(), uploads[0].albumImageUri);
  EXPECT_EQ(statuses(*one), (std::vector<S>{S::preparing, S::uploading, S::success}));
  EXPECT_FLOAT_EQ(uploading_->totalByteProgress(), 1);
  EXPECT_FLOAT_EQ(uploading_->percentCompleteByUploadID("id-one.jpg"), 1);
  EXPECT_FLOAT_EQ(uploading_->percentCompleteByDestinationURI(album_), 1);
  EXPECT_TRUE(uploading_->queueContentToShow());

  auto progress = recorder_->progressOf("id-one.jpg");
  // Three is the least that a complete run can give: the start, a report of sent bytes and the
  // end. The index size() - 2 used below depends on it.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front()->itemStatus(), S::preparing);
  EXPECT_FLOAT_EQ(progress.front()->itemProgress(), 0);
  EXPECT_EQ(progress.back()->itemStatus(), S::success);
  EXPECT_FLOAT_EQ(progress.back()->itemProgress(), 1);
  EXPECT_FLOAT_EQ(progress.back()->totalProgress(), 1);
  EXPECT_EQ(progress.back()->destinationUri(), album_);
  // Every byte sent shows as 0.99 until the completion.
  const auto& lastReport = progress[progress.size() - 2];
  EXPECT_FLOAT_EQ(lastReport->itemProgress(), 0.99f);
  EXPECT_EQ(lastReport->itemStatus(), S::uploading);
  // Progress may stand still between two notices but must not fall back in a run without retries.
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i]->itemProgress(), progress[i - 1]->itemProgress());
  }
  // Each progress notice is followed by a state notice.
  const auto& notices = recorder_->notices();
  for (std::size_t i = 0; i < notices.size(); ++i) {
    if (notices[i]) {
      ASSERT_LT(i + 1, notices.size());
      EXPECT_FALSE(notices[i + 1]) << "at " << i;
    }
  }
}

TEST_F(TQUploadingTest, EmptyListOnlyProcessesTheQueue) {
  uploading_->queueUploads({});
  EXPECT_FALSE(uploading_->queueContentToShow());
  // A notice still waiting on the main queue would be missed by the check below, so the queue is
  // emptied first.
  OrvantaPlatform::DispatchQueue::drainMain();
  EXPECT_TRUE(recorder_->notices().empty());
}

// A status an item may already have when it is queued, with the share of its bytes that must then
// count as done. An item handed over with error counts as 1, unlike one that fails in the queue,
// whose last notice reports 0.
struct HandedOverCase {
  S status;
  float fraction;
};

// Lets GoogleTest print the status by name when a case fails, where it would otherwise show the
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const HandedOverCase& c) {
  return os << name(c.status);
}

class TQUploadingHandedOver : public TQUploadingTest,
                              public ::testing::WithParamInterface<HandedOverCase> {};

TEST_P(TQUploadingHandedOver, FinishedOrPendingItemIsCountedAtOnceAndNeverPrepared) {
  const auto& c = GetParam();
  auto handed = item("handed.jpg", 1000, c.status);
  uploading_->queueUploads({handed});
  // Also waits until the hand-over has been processed, so the checks after it do not run too
  // early.
  EXPECT_TRUE(uploading_->queueContentToShow());
  EXPECT_FALSE(uploading_->isCurrentlyUploading());
  OrvantaPlatform::DispatchQueue::drainMain();
  EXPECT_EQ(handed->prepareCalls(), 0);
  // An empty history shows that the queue left the item's status alone and only reported it.
  EXPECT_TRUE(handed->history().empty());
  auto progress = recorder_->progressOf("id-handed.jpg");
  // Exactly one progress notice: the item is announced once with the status it came with.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]->itemStatus(), c.status);
  EXPECT_FLOAT_EQ(progress[0]->itemProgress(), c.fraction);
  EXPECT_FLOAT_EQ(uploading_->percentCompleteByUploadID("id-handed.jpg"), c.fraction);
  EXPECT_TRUE(uploadRequests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, TQUploadingHandedOver,
    ::testing::Values(HandedOverCase{S::success, 1}, HandedOverCase{S::error, 1},
                      HandedOverCase{S::errorPending, 1}, HandedOverCase{S::canceled, 0},
                      HandedOverCase{S::duplicate, 0}, HandedOverCase{S::duplicatePending, 0}),
    [](const auto& p) { return std::string(name(p.param.status)); });

// Declared ahead because the two types need each other: a RetryCase takes the fixture by
// reference, and the fixture is parameterised by RetryCase.
class TQUploadingRetry;

// The prepare calls and the requests are counted apart since an attempt can fail before anything
// is sent. A missing file, for instance, gives three prepare calls and no request.
struct RetryCase {
  const char* name;
  // Arranges the failures of the item "retry.jpg".
  std::function<std::shared_ptr<TestItem>(TQUploadingRetry&)> arrange;
  std::vector<S> statuses;
  int prepareCalls;
  // Attempts that reached the service.
  int requests;
};

std::ostream& operator<<(std::ostream& os, const RetryCase& c) {
  return os << c.name;
}

// The arrange functions are lambdas outside the class and cannot reach the protected helpers of
// TQUploadingTest, so this fixture makes the two they need public.
class TQUploadingRetry : public TQUploadingTest, public ::testing::WithParamInterface<RetryCase> {
 public:
  using TQUploadingTest::item;
  void injectUploadFault(Fault fault, const std::string& path) {
    TQUploadingTest::injectUploadFault(std::move(fault), path);
  }
};

// The first failure leads to uploadRetryingOnce, the second to uploadRetryingTwice and the third
// to error. Both retry statuses are followed by a new attempt that begins with preparing.
const std::vector<S> kThreeAttempts = {S::preparing, S::uploading, S::uploadRetryingOnce,
                                       S::preparing, S::uploading, S::uploadRetryingTwice,
                                       S::preparing, S::uploading, S::error};

TEST_P(TQUploadingRetry, RetriesTwiceThenEndsInError) {
  const auto& c = GetParam();
  auto retried = c.arrange(*this);
  // A healthy item queued behind the failing one shows that the failure does not block the queue.
  auto after = item("after.jpg");
  uploading_->queueUploads({retried, after});
  ASSERT_TRUE(settle({retried, after}));
  EXPECT_EQ(statuses(*retried), c.statuses);
  EXPECT_EQ(retried->prepareCalls(), c.prepareCalls);
  // libcurl sends a request once more on a fresh connection when the server
  // closed a reused one without answering.
  EXPECT_GE(requestsFor("retry.jpg"), c.requests);
  // With three expected requests the count may be 3 to 6. With none expected both bounds are 0, so
  // not a single request may have gone out.
  EXPECT_LE(requestsFor("retry.jpg"), 2 * c.requests);
  EXPECT_EQ(uploadsNamed("retry.jpg"), 0);
  EXPECT_TRUE(retried->message() && !retried->message()->empty());
  EXPECT_EQ(after->status(), S::success);
  // The failed bytes no longer count as sent.
  EXPECT_FLOAT_EQ(uploading_->totalByteProgress(), 0.5f);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TQUploadingRetry,
    ::testing::Values(
        RetryCase{"DroppedMidBody",
                  [](TQUploadingRetry& f) {
                    f.injectUploadFault(Fault::ofKind(Fault::Kind::DropRequest).exact(),
                                        "/retry.jpg");
                    return f.item("retry.jpg");
                  },
                  kThreeAttempts, 3, 3},
        RetryCase{"RetriableServiceCode",
                  [](TQUploadingRetry& f) {
                    // The service code in the body is what makes this 500 worth another attempt.
                    f.injectUploadFault(
                        Fault::withStatus(500, R"({"stat":"fail","code":62,"message":"No file"})")
                            .exact(),
                        "/retry.jpg");
                    return f.item("retry.jpg");
                  },
                  kThreeAttempts, 3, 3},
        RetryCase{"FileMissingAtScheduling",
                  [](TQUploadingRetry& f) {
                    // The missing file is noticed only when the upload is handed over, after the
                    // status has become uploading. Each attempt therefore records that status
                    // although no request leaves.
                    return f.item("retry.jpg", 16 * 1024, S::queued, std::nullopt, false);
                  },
                  {S::preparing, S::uploading, S::uploadRetryingOnce, S::preparing, S::uploading,
                   S::uploadRetryingTwice, S::preparing, S::uploading, S::error},
                  3,
                  0},
        RetryCase{"EntityNotInMemory",
                  [](TQUploadingRetry& f) {
                    auto made = f.item("retry.jpg");
                    // Preparation itself fails here, so uploading never appears in the history. Of
                    // the preparation failures shown, this one is retried.
                    made->setPrepareFailure(makeUploadError(
                        UploadError::preparation,
                        makeUploadPreparationError(UploadPreparationError::entityNotInMemory)));
                    return made;
                  },
                  {S::preparing, S::uploadRetryingOnce, S::preparing, S::uploadRetryingTwice,
                   S::preparing, S::error},
                  3,
                  0},
        RetryCase{"OtherPreparationFailure",
                  [](TQUploadingRetry& f) {
                    auto made = f.item("retry.jpg");
                    // A caching failure ends the item at its first attempt, in contrast to the
                    // case above.
                    made->setPrepareFailure(makeUploadError(
                        UploadError::preparation,
                        makeUploadPreparationError(UploadPreparationError::caching)));
                    return made;
                  },
                  {S::preparing, S::error},
                  1,
                  0},
        RetryCase{
            "ItemKeepingItsRetryStatus",
            [](TQUploadingRetry& f) {
              f.injectUploadFault(Fault::ofKind(Fault::Kind::DropRequest).exact(), "/retry.jpg");
              auto made = f.item("retry.jpg");
              // The item holds on to its retry status through the later attempts, so preparing and
              // uploading are recorded for the first attempt only. There are still three attempts.
              made->keepsRetryStatus = true;
              return made;
            },
            {S::preparing, S::uploading, S::uploadRetryingOnce, S::uploadRetryingTwice, S::error},
            3,
            3}),
    [](const auto& p) { return std::string(p.param.name); });

// The status an item arrives with counts as retries already used. At uploadRetryingTwice both are
// spent, so the first failure is final and error is the only change recorded.
TEST_F(TQUploadingTest, ItemQueuedAsRetryingTwiceEndsAtItsNextRetriableFailure) {
  injectUploadFault(Fault::ofKind(Fault::Kind::DropRequest).exact(), "/late.jpg");
  auto late = item("late.jpg", 16 * 1024, S::uploadRetryingTwice);
  late->keepsRetryStatus = true;
  uploading_->queueUploads({late});
  ASSERT_TRUE(settle({late}));
  EXPECT_EQ(statuses(*late), (std::vector<S>{S::error}));
  EXPECT_EQ(late->prepareCalls(), 1);
}

// A refused token is final, however many retries are left. The token has to be revoked before the
// item is queued, or the upload could get through.
TEST_F(TQUploadingTest, RevokedTokenEndsTheItemWithoutARetry) {
  emulator_->revokeTokens("alice");
  auto refused = item("refused.jpg");
  uploading_->queueUploads({refused});
  ASSERT_TRUE(settle({refused}));
  EXPECT_EQ(refused->status(), S::error);
  EXPECT_EQ(refused->message(), std::string(localizedDescription(UploadAPIError::invalidAccess)));
  EXPECT_EQ(requestsFor("refused.jpg"), 1);
  EXPECT_TRUE(emulator_->uploads().empty());
  // The bytes stay expected but none of them counts as sent, so the total is 0 and not the 1 of an
  // empty queue.
  EXPECT_FLOAT_EQ(uploading_->totalByteProgress(), 0);
}

TEST_F(TQUploadingTest, OverrideDuplicateUploadsTheDuplicateAfterAll) {
  auto duplicate = item("dup.jpg", 4096, S::duplicate);
  auto plain = item("plain.jpg", 4096, S::queued);
  uploading_->queueUploads({duplicate, plain});
  ASSERT_TRUE(settle({plain}));
  // Queueing the duplicate already produced a notice with the status duplicate. It is cleared so
  // that the first notice looked at further down is that of the override.
  recorder_->clear();
  // Neither call may do anything: the first names an item that is no duplicate, the second an
  // identifier the queue does not know.
  uploading_->overrideDuplicate("id-plain.jpg");
  uploading_->overrideDuplicate("id-unknown");
  (void)uploading_->queueContentToShow();
  OrvantaPlatform::DispatchQueue::drainMain();
  EXPECT_TRUE(recorder_->notices().empty());
  EXPECT_EQ(plain->status(), S::success);

  uploading_->overrideDuplicate("id-dup.jpg");
  // The override both changes the status and starts the upload, so there is no second
  // queueUploads.
  ASSERT_TRUE(waitUntil([&] { return duplicate->status() == S::success; }));
  auto history = duplicate->history();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().first, S::duplicateOverride);
  EXPECT_EQ(history.front().second, "overriding duplicate warning");
  EXPECT_EQ(uploadsNamed("dup.jpg"), 1);
  EXPECT_EQ(recorder_->progressOf("id-dup.jpg").front()->itemStatus(), S::duplicateOverride);
}

TEST_F(TQUploadingTest, OverriddenDuplicateIsRetriedWhenItsEntityIsNotInMemory) {
  auto duplicate = item("dup.jpg", 4096, S::duplicate);
  duplicate->setPrepareFailure(
      makeUploadError(UploadError::preparation,
                      makeUploadPreparationError(UploadPreparationError::entityNotInMemory)));
  uploading_->queueUploads({duplicate});
  uploading_->overrideDuplicate("id-dup.jpg");
  ASSERT_TRUE(settle({duplicate}));
  // The first attempt keeps the status duplicateOverride and records no preparing. That is why
  // three prepare calls leave only two preparing entries.
  EXPECT_EQ(statuses(*duplicate),
            (std::vector<S>{S::duplicateOverride, S::uploadRetryingOnce, S::preparing,
                            S::uploadRetryingTwice, S::preparing, S::error}));
  EXPECT_EQ(duplicate->prepareCalls(), 3);
}

// While paused every upload that starts is prepared and scheduled, but its
// operation waits, so it stays active.
class TQUploadingSlotsTest : public TQUploadingTest {
 protected:
  void SetUp() override {
    TQUploadingTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, and the queue used below
    // might then not be set up.
    if (HasFatalFailure()) return;
    uploading_->setPaused(true);
  }
  // Held long enough that the queue has passed over the items meanwhile.
  std::shared_ptr<TestItem> slowItem(const std::string& name, S status = S::queued,
                                     bool withFile = true) {
    auto made = item(name, 4096, status, std::nullopt, withFile);
    made->setPrepareDelay(200ms);
    return made;
  }
  // Runs the access queue past everything queued on it before, and past
  // what that queued in turn.
  void flush() {
    (void)uploading_->queueContentToShow();
    (void)uploading_->queueContentToShow();
  }
  // A failed assertion in here leaves only this helper, so the calling test goes on to its own
  // checks.
  void resumeAndSettle(const std::vector<std::shared_ptr<TestItem>>& items) {
    uploading_->setPaused(false);
    ASSERT_TRUE(settle(items));
    EXPECT_LE(meter_->most(), 3);
  }
};

TEST_F(TQUploadingSlotsTest, OverriddenDuplicateTakesOneOfTheThreeSlots) {
  auto early = slowItem("early.jpg", S::duplicate);
  auto late = slowItem("late.jpg", S::duplicate);
  std::vector<std::shared_ptr<TestItem>> plain;
  for (int i = 0; i < 3; ++i) plain.push_back(slowItem("plain-" + std::to_string(i) + ".jpg"));
  uploading_->queueUploads({early, late});
  // Started while nothing is active, it counts: two queued items join it.
  uploading_->overrideDuplicate("id-early.jpg");
  uploading_->queueUploads(asItems(plain));
  ASSERT_TRUE(waitUntil([&] { return meter_->active() >= 3; }));
  // Started while three are active, it waits for a slot.
  uploading_->overrideDuplicate("id-late.jpg");
  flush();
  EXPECT_EQ(meter_->most(), 3);
  // The overridden early item and the first two plain items fill the three slots, which leaves the
  // third plain item waiting.
  EXPECT_EQ(plain[2]->prepareCalls(), 0);
  EXPECT_EQ(late->prepareCalls(), 0);
  // The override shows in the status at once, even though the item has to wait for a slot before
  // it is prepared.
  EXPECT_EQ(late->status(), S::duplicateOverride);

  std::vector<std::shared_ptr<TestItem>> all = plain;
  all.push_back(early);
  all.push_back(late);
  resumeAndSettle(all);
  for (const auto& i : all) EXPECT_EQ(i->status(), S::success) << i->destinationFilename();
  EXPECT_EQ(uploadsNamed("late.jpg"), 1);
}

TEST_F(TQUploadingSlotsTest, UploadRestartedAfterARetriableFailureKeepsItsSlot) {
  // Its file is missing at each hand-over: a retriable failure, twice restarted.
  auto missing = slowItem("missing.jpg", S::queued, false);
  std::vector<std::shared_ptr<TestItem>> plain;
  for (int i = 0; i < 3; ++i) plain.push_back(slowItem("plain-" + std::to_string(i) + ".jpg"));
  uploading_->queueUploads({missing, plain[0], plain[1], plain[2]});
  // The failure comes at the hand-over, before an operation exists that the pause could hold, so
  // all three attempts run while the queue is paused.
  ASSERT_TRUE(waitUntil([&] { return missing->status() == S::error; }));
  flush();
  EXPECT_EQ(missing->prepareCalls(), 3);
  // Its slot went to the next item only once it had failed for good.
  EXPECT_EQ(meter_->most(), 3);
  // The slot is free again after the final error, and the last waiting item takes it without
  // waiting for the resume.
  EXPECT_EQ(plain[2]->prepareCalls(), 1);

  resumeAndSettle(plain);
  for (const auto& i : plain) EXPECT_EQ(i->status(), S::success) << i->destinationFilename();
}

// A photo library's worth of items waits behind three uploads whose
// operations hold the slots while the queue is paused.
class TQUploadingLibraryTest : public TQUploadingSlotsTest {
 protected:
  // The holders stand first in the list because the first three items get the slots. Callers wrap
  // this in ASSERT_NO_FATAL_FAILURE, as an assertion failing here would not stop them by itself.
  void queueBehindHeldSlots(std::size_t count) {
    for (int i = 0; i < 3; ++i) holders_.push_back(item("holder-" + std::to_string(i) + ".jpg"));
    std::vector<TQUploadingItemPtr> all = asItems(holders_);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = "waiting-" + std::to_string(i) + ".jpg";
      // Built directly and without a file path: tens of thousands of files would be costly, and
      // these items are meant never to be uploaded.
      auto made = std::make_shared<TestItem>("id-" + name, album_, name, std::nullopt, 1024);
      made->identifierReads = identifierReads_;
      waiting_.push_back(made);
      all.push_back(made);
    }
    uploading_->queueUploads(std::move(all));
    ASSERT_TRUE(waitUntil([&] { return uploading_->coordinator()->uploadsInFlight() == 3; }));
  }
  static long countWithStatus(const std::vector<std::shared_ptr<TestItem>>& items, S status) {
    return std::count_if(items.begin(), items.end(),
                         [&](const auto& i) { return i->status() == status; });
  }

  std::vector<std::shared_ptr<TestItem>> holders_;
  std::vector<std::shared_ptr<TestItem>> waiting_;
  // One counter shared by all waiting items, atomic because the queue may read identifiers on
  // another thread. The holders do not count into it.
  std::shared_ptr<std::atomic<long>> identifierReads_ = std::make_shared<std::atomic<long>>(0);
};

TEST_F(TQUploadingLibraryTest, CancellingEveryItemOfALibraryEndsThemAllAndTheQueueGoesOn) {
  ASSERT_NO_FATAL_FAILURE(queueBehindHeldSlots(50'000));
  uploading_->cancelAll();
  // Started only once the queue has passed over every cancelled item.
  auto after = item("after.jpg");
  // Queued after the cancel, this item can start only when the cancelled ones are out of the way,
  // so waiting for it alone covers all 50,003 of them.
  uploading_->queueUploads({after});
  uploading_->setPaused(false);
  std::vector<std::shared_ptr<TestItem>> cancelled = holders_;
  cancelled.insert(cancelled.end(), waiting_.begin(), waiting_.end());
  ASSERT_TRUE(settle({after}, std::chrono::minutes(5)));
  EXPECT_EQ(after->status(), S::success);
  EXPECT_EQ(countWithStatus(cancelled, S::canceled), static_cast<long>(cancelled.size()));
  // The one upload is the later item, so even the three holders were cancelled before they sent
  // anything.
  EXPECT_EQ(emulator_->uploads().size(), 1u);
}

TEST_F(TQUploadingLibraryTest, RemovingWaitingItemsOneByOneDoesNotWalkTheQueue) {
  ASSERT_NO_FATAL_FAILURE(queueBehindHeldSlots(40'000));
  std::vector<std::string> identifiers;
  // The test's own reads count too, so the identifiers are collected before the counter is set
  // back to zero.
  for (const auto& w : waiting_) identifiers.push_back(w->uploadIdentifier());
  identifierReads_->store(0);
  for (const auto& identifier : identifiers) uploading_->removeFinishedUpload(identifier);
  // Waits for all the removals, which makes the counter final, and is true because the three
  // holders are still in the queue.
  EXPECT_TRUE(uploading_->queueContentToShow());
  // Reading every waiting item's identifier at each removal would be 800
  // million reads.
  EXPECT_LE(identifierReads_->load(), static_cast<long>(2 * identifiers.size()));

  // None of them starts once the slots come free.
  uploading_->setPaused(false);
  // Ending the holders frees all three slots, which is when a removed item that was still
  // remembered would be started.
  ASSERT_TRUE(waitUntil([&] { return allEnded(holders_); }, std::chrono::minutes(1)));
  (void)uploading_->queueContentToShow();
  EXPECT_EQ(countWithStatus(holders_, S::success), 3);
  EXPECT_EQ(std::count_if(waiting_.begin(), waiting_.end(),
                          [](const auto& w) { return w->prepareCalls() > 0; }),
            0);
}

TEST_F(TQUploadingTest, RemovingAnUploadForgetsItAndItsBytes) {
  auto done = item("done.jpg", 1000);
  uploading_->queueUploads({done});
  ASSERT_TRUE(settle({done}));
  recorder_->clear();
  // Atomic because the handlers may run on the queue's own thread.
  std::atomic<int> handlerCalls{0};
  uploading_->removeFinishedUpload("id-unknown", [&] { ++handlerCalls; });
  (void)uploading_->queueContentToShow();
  OrvantaPlatform::DispatchQueue::drainMain();
  EXPECT_TRUE(recorder_->notices().empty());

  uploading_->removeFinishedUpload("id-done.jpg", [&] { ++handlerCalls; });
  EXPECT_FALSE(uploading_->queueContentToShow());
  // The handler also runs for the unknown identifier, so a caller waiting for it is not left
  // hanging. Only the notice is left out in that case.
  EXPECT_EQ(handlerCalls, 2);
  // With its bytes forgotten nothing is expected any more, so the total is back at 1 while the
  // removed upload itself reads 0.
  EXPECT_FLOAT_EQ(uploading_->totalByteProgress(), 1);
  EXPECT_FLOAT_EQ(uploading_->percentCompleteByUploadID("id-done.jpg"), 0);
  OrvantaPlatform::DispatchQueue::drainMain();
  EXPECT_EQ(recorder_->stateNotices(), 1u);
}

TEST_F(TQUploadingTest, BackgroundCompletionHandlerRunsOnceWhenTheSessionsEventsAreDelivered) {
  std::atomic<int> calls{0};
  uploading_->registerBackgroundCompletionHandler([&] { ++calls; });
  ASSERT_TRUE(uploading_->coordinator()->sessionManager()->backgroundCompletionHandler());
  auto first = item("first.jpg");
  uploading_->queueUploads({first});
  ASSERT_TRUE(settle({first}));
  // Reported when the session's last task has ended.
  EXPECT_TRUE(eventually([&] { return calls == 1; }));
  // The handler is given up once it has run, which is why the second upload cannot trigger it
  // again.
  EXPECT_FALSE(uploading_->coordinator()->sessionManager()->backgroundCompletionHandler());

  auto second = item("second.jpg");
  uploading_->queueUploads({second});
  ASSERT_TRUE(settle({second}));
  // The count must stay at one, so this waits the full 300 ms for a call that should not come.
  EXPECT_FALSE(eventually([&] { return calls > 1; }, 300ms));
}

TEST_F(TQUploadingTest, HandlerMayBeRegisteredWhileTheSessionIsReplaced) {
  std::vector<std::shared_ptr<TQUploadSessionCoordinator>> replaced;
  std::thread registering([&] {
    for (int i = 0; i < 50; ++i) uploading_->registerBackgroundCompletionHandler([] {});
  });
  for (int i = 0; i < 5; ++i) {
    // Keeps each old coordinator alive so that its session can be shut down after the other thread
    // has finished registering.
    replaced.push_back(uploading_->coordinator());
    uploading_->initSession(provider_, network_);
  }
  registering.join();
  for (const auto& old : replaced) old->sessionManager()->invalidateAndCancel();

  std::atomic<int> calls{0};
  // The handlers registered by the thread do nothing, so the count shows only whether this last
  // one reached the current session.
  uploading_->registerBackgroundCompletionHandler([&] { ++calls; });
  auto manager = uploading_->coordinator()->sessionManager();
  // No upload runs in this test, so the end of the session's events is reported by hand.
  manager->didFinishEventsForBackgroundSession(manager->urlSession());
  EXPECT_EQ(calls, 1);
}

TEST_F(TQUploadingTest, ReplacingTheSessionKeepsTheItems) {
  auto first = item("first.jpg");
  uploading_->queueUploads({first});
  ASSERT_TRUE(settle({first}));
  auto before = uploading_->coordinator();
  uploading_->initSession(provider_, network_);
  EXPECT_NE(uploading_->coordinator(), before);
  // The old session is shut down before the second item is queued, so its success shows that the
  // queue works through the new one.
  before->sessionManager()->invalidateAndCancel();
  auto second = item("second.jpg");
  uploading_->queueUploads({second});
  ASSERT_TRUE(settle({second}));
  EXPECT_EQ(second->status(), S::success);
  EXPECT_TRUE(uploading_->queueContentToShow());
}

}  // namespace
