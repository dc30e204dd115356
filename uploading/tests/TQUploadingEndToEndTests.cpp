/*
 * Drives the whole upload queue against an emulated service and checks what arrived, how often
 * each item was tried and which notices were sent. A test makes its items and injects its faults
 * first, then queues the items, waits for them to settle and compares item states, the emulator's
 * record, the recorder's notices and the meter's count of simultaneous uploads. The pause and
 * cancel tests act in the middle of a run, so they first wait for a known point, such as three
 * active items. Queue, emulator, recorder and meter belong to the fixture, so their records build
 * up across a test unless cleared.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvanta/foundation/core/FileURL.h"
#include "orvanta/uploading/tests/UploadQueueTestSupport.h"

using namespace OrvantaUploading;
using namespace OrvantaUploadingTest;
using OrvantaTesting::Fault;
using S = TQUploadingItemStatus;

namespace {

enum class Trouble { none, terminal500, dropOnce, dropAlways, retriable500Once, missingFile, slow };

// Keeps the arranged trouble beside the item, because the expected outcome is worked out from the
// trouble and the size and not from anything the queue reports.
struct Planned {
  std::shared_ptr<TestItem> item;
  Trouble trouble;
  std::string name;
  std::size_t size;
};

// An item should succeed when its trouble passes within the retries or only costs time. The
// others, terminal500, dropAlways and missingFile, must end in error.
bool succeeds(Trouble t) {
  return t == Trouble::none || t == Trouble::dropOnce || t == Trouble::retriable500Once ||
         t == Trouble::slow;
}

class TQUploadingEndToEnd : public TQUploadingTest {
 protected:
  // Fifty items, some of them in trouble: failing for good, failing once or
  // always mid-body, a retriable refusal, a missing file; some slow.
  std::vector<Planned> plan() {
    std::vector<Planned> planned;
    for (int i = 0; i < 50; ++i) {
      Trouble trouble = Trouble::none;
      // The conditions run in order and a later match replaces an earlier one. Only index 21 fits
      // two of them, which is why the slow case leaves it out. The result is 41 items that succeed
      // and 9 that fail: five terminal500, three dropAlways and one missingFile.
      if (i % 10 == 3) trouble = Trouble::terminal500;
      if (i % 10 == 5) trouble = Trouble::dropOnce;
      if (i == 7 || i == 27 || i == 47) trouble = Trouble::dropAlways;
      if (i == 9 || i == 39) trouble = Trouble::retriable500Once;
      if (i == 21) trouble = Trouble::missingFile;
      if (i % 10 == 1 && i != 21) trouble = Trouble::slow;
      char name[32];
      std::snprintf(name, sizeof name, "photo-%02d.jpg", i);
      // Sizes run from 8 KiB to 57 KiB, so progress weighted by bytes differs from progress
      // weighted by items, which would be 41/50.
      const std::size_t size = 8 * 1024 + static_cast<std::size_t>(i) * 1024;
      auto made = item(name, size, S::queued, std::nullopt, trouble != Trouble::missingFile);
      const std::string path = std::string("/") + name;
      switch (trouble) {
        case Trouble::terminal500:
          // Without once() the fault meets every attempt. A bare 500 is final, so one attempt is
          // expected; the same status with code 62 in its body, used further down, is retried.
          injectUploadFault(Fault::withStatus(500).exact(), path);
          break;
        case Trouble::dropOnce:
          injectUploadFault(Fault::ofKind(Fault::Kind::DropRequest).exact().once(), path);
          break;
        case Trouble::dropAlways:
          injectUploadFault(Fault::ofKind(Fault::Kind::DropRequest).exact(), path);
          break;
        case Trouble::retriable500Once:
          injectUploadFault(
              Fault::withStatus(500, R"({"stat":"fail","code":62,"message":"No file"})")
                  .exact()
                  .once(),
              path);
          break;
        case Trouble::slow:
          injectUploadFault(Fault::delayed(150ms).exact(), path);
          break;
        default:
          break;
      }
      planned.push_back({made, trouble, name, size});
    }
    return planned;
  }

  static std::vector<std::shared_ptr<TestItem>> itemsOf(const std::vector<Planned>& planned) {
    std::vector<std::shared_ptr<TestItem>> out;
    for (const auto& p : planned) out.push_back(p.item);
    return out;
  }
};

TEST_F(TQUploadingEndToEnd, FiftyItemsWithFaultsEachArriveOnceOrFail) {
  auto planned = plan();
  auto items = itemsOf(planned);
  uploading_->queueUploads(asItems(items));
  // The checks below read final states, so they mean nothing unless every item has ended.
  ASSERT_TRUE(settle(items)) << "the queue stalled";

  // Never more than three at once, and more than one at a time.
  EXPECT_LE(meter_->most(), 3);
  // Without a lower bound, a queue that ran its uploads strictly one after another would also
  // pass.
  EXPECT_GE(meter_->most(), 2);
  EXPECT_EQ(meter_->active(), 0);

  std::int64_t succeededBytes = 0;
  std::int64_t allBytes = 0;
  for (const auto& p : planned) {
    SCOPED_TRACE(p.name);
    // Failed items count towards the whole as well, even the one without a file, since its size
    // was given when it was made.
    allBytes += static_cast<std::int64_t>(p.size);
    const int attempts = p.item->prepareCalls();
    EXPECT_LE(attempts, 3);
    if (succeeds(p.trouble)) {
      succeededBytes += static_cast<std::int64_t>(p.size);
      EXPECT_EQ(p.item->status(), S::success);
      ASSERT_EQ(uploadsNamed(p.name), 1);
      if (p.trouble == Trouble::dropOnce) {
        // libcurl may itself send the request again on a fresh connection.
        EXPECT_GE(attempts, 1);
      } else {
        EXPECT_EQ(attempts, p.trouble == Trouble::retriable500Once ? 2 : 1);
      }
      EXPECT_FLOAT_EQ(uploading_->percentCompleteByUploadID("id-" + p.name), 1);
    } else {
      EXPECT_EQ(p.item->status(), S::error);
      EXPECT_EQ(uploadsNamed(p.name), 0);
      // A final refusal takes one attempt. A dropped body or a missing file is retried twice,
      // which makes three.
      EXPECT_EQ(attempts, p.trouble == Trouble::terminal500 ? 1 : 3);
    }
  }
  for (const auto& u : emulator_->uploads()) {
    auto it = std::find_if(planned.begin(), planned.end(),
                           [&](const Planned& p) { return p.name == u.fileName; });
    ASSERT_NE(it, planned.end());
    // Compares the content and not just the name, so an upload cut short or mixed up with another
    // item's file is noticed.
    EXPECT_EQ(u.md5, OrvantaCore::md5(*it->item->filePath()).value());
  }

  // Each progress notice is followed by its state notice, and each item's
  // notices run from the start of its first attempt to its end.
  const auto& notices = recorder_->notices();
  for (std::size_t i = 0; i < notices.size(); ++i) {
    // A null entry is a state notice, any other entry a progress notice. The bound is asserted
    // first because a progress notice in last place would have no partner to read.
    if (notices[i]) {
      ASSERT_LT(i + 1, notices.size());
      EXPECT_FALSE(notices[i + 1]);
    }
  }
  for (const auto& p : planned) {
    SCOPED_TRACE(p.name);
    auto progress = recorder_->progressOf("id-" + p.name);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front()->itemStatus(), S::preparing);
    EXPECT_FLOAT_EQ(progress.front()->itemProgress(), 0);
    EXPECT_EQ(progress.back()->itemStatus(), succeeds(p.trouble) ? S::success : S::error);
    EXPECT_FLOAT_EQ(progress.back()->itemProgress(), succeeds(p.trouble) ? 1 : 0);
    int ends = 0;
    for (const auto& n : progress) {
      // The two retry statuses are not ends, so an item that is tried three times must still
      // report exactly one.
      ends += n->itemStatus() == S::success || n->itemStatus() == S::error ? 1 : 0;
      EXPECT_LE(n->itemProgress(), 1);
    }
    EXPECT_EQ(ends, 1);
  }

  // Failed uploads keep their bytes expected but not done.
  const float expected = static_cast<float>(succeededBytes) / static_cast<float>(allBytes);
  EXPECT_FLOAT_EQ(uploading_->totalByteProgress(), expected);
  // The last entry is a state notice, so the final progress notice is the second from the end.
  // With fewer than two notices, -1 makes the comparison fail without reading out of range.
  EXPECT_FLOAT_EQ(notices.size() >= 2 ? notices[notices.size() - 2]->totalProgress() : -1,
                  expected);
  EXPECT_FLOAT_EQ(uploading_->percentCompleteByDestinationURI(album_), expected);
  EXPECT_FALSE(uploading_->isCurrentlyUploading());
}

TEST_F(TQUploadingEndToEnd, TotalProgressReachesOneWhenEveryItemSucceeds) {
  std::vector<std::shared_ptr<TestItem>> items;
  for (int i = 0; i < 10; ++i) items.push_back(item("ok-" + std::to_string(i) + ".jpg", 20000));
  uploading_->queueUploads(asItems(items));
  ASSERT_TRUE(settle(items));
  for (const auto& i : items) EXPECT_EQ(i->status(), S::success);
  EXPECT_FLOAT_EQ(uploading_->totalByteProgress(), 1);
  const auto& notices = recorder_->notices();
  ASSERT_GE(notices.size(), 2u);
  EXPECT_FLOAT_EQ(notices[notices.size() - 2]->totalProgress(), 1);
  EXPECT_EQ(emulator_->uploads().size(), 10u);
  EXPECT_LE(meter_->most(), 3);
}

TEST_F(TQUploadingEndToEnd, PauseHoldsEveryUploadUntilResume) {
  // At three uploads a time, eight items need at least three rounds of 300 ms, so the pause
  // arrives while work is left.
  injectUploadFault(Fault::delayed(300ms));
  std::vector<std::shared_ptr<TestItem>> items;
  for (int i = 0; i < 8; ++i) items.push_back(item("p-" + std::to_string(i) + ".jpg", 64 * 1024));
  uploading_->queueUploads(asItems(items));
  ASSERT_TRUE(waitUntil([&] { return !uploadRequests().empty(); }));
  uploading_->setPaused(true);
  EXPECT_TRUE(uploading_->paused());
  EXPECT_EQ(uploading_->coordinator()->state(), TQUploadSessionCoordinator::State::suspended);
  // What was under way when the pause came settles, then nothing moves.
  waitUntil([] { return false; }, 800ms);
  const auto requestsBefore = uploadRequests().size();
  std::vector<S> before;
  for (const auto& i : items) before.push_back(i->status());
  // A condition that never holds turns waitUntil into a fixed wait. One second is well beyond the
  // injected delay, so a request that got past the pause would show up in the count.
  waitUntil([] { return false; }, 1000ms);
  EXPECT_EQ(uploadRequests().size(), requestsBefore);
  for (std::size_t n = 0; n < items.size(); ++n) EXPECT_EQ(items[n]->status(), before[n]);
  // If all eight had already finished, the stillness checked above would prove nothing about the
  // pause.
  EXPECT_LT(std::count_if(items.begin(), items.end(),
                          [](const auto& i) { return i->status() == S::success; }),
            8);

  uploading_->setPaused(true);  // unchanged: nothing happens
  uploading_->setPaused(false);
  EXPECT_EQ(uploading_->coordinator()->state(), TQUploadSessionCoordinator::State::active);
  ASSERT_TRUE(settle(items));
  for (const auto& i : items) {
    EXPECT_EQ(i->status(), S::success);
    // An upload interrupted by the pause must not arrive a second time after the resume.
    EXPECT_EQ(uploadsNamed(i->destinationFilename()), 1);
  }
  EXPECT_LE(meter_->most(), 3);
}

TEST_F(TQUploadingEndToEnd, CancelAllOnARunningQueueCancelsAndRunsOn) {
  // The long delay keeps the first three uploads unfinished until cancelAll is called.
  injectUploadFault(Fault::delayed(1000ms));
  std::vector<std::shared_ptr<TestItem>> items;
  for (int i = 0; i < 10; ++i) items.push_back(item("c-" + std::to_string(i) + ".jpg", 32 * 1024));
  uploading_->queueUploads(asItems(items));
  ASSERT_TRUE(waitUntil([&] { return meter_->active() == 3; }));
  recorder_->clear();
  uploading_->cancelAll();
  ASSERT_TRUE(settle(items));
  for (const auto& i : items) EXPECT_EQ(i->status(), S::canceled) << i->destinationFilename();
  int neverPrepared = 0;
  for (const auto& i : items) neverPrepared += i->prepareCalls() == 0 ? 1 : 0;
  // Ten items less the three active ones: the waiting seven must be cancelled without ever being
  // given a slot.
  EXPECT_EQ(neverPrepared, 7);
  EXPECT_FALSE(uploading_->paused());
  EXPECT_EQ(uploading_->coordinator()->state(), TQUploadSessionCoordinator::State::active);
  // With every item cancelled the total reads 1, just as it does for a queue that was never given
  // anything.
  EXPECT_FLOAT_EQ(uploading_->totalByteProgress(), 1);
  EXPECT_EQ(uploading_->coordinator()->uploadsInFlight(), 0);
  // Paused and resumed around the cancels: state notices for both.
  EXPECT_GE(recorder_->stateNotices(), 3u);

  // The queue takes new work afterwards.
  emulator_->clearFaults();
  auto later = item("later.jpg");
  uploading_->queueUploads({later});
  ASSERT_TRUE(settle({later}));
  EXPECT_EQ(later->status(), S::success);
}

TEST_F(TQUploadingEndToEnd, CancelAllOnAPausedQueueLeavesItPausedAndKeepsOtherAlbums) {
  const std::string otherAlbum = albumOf(createAlbum("Other", "Other"));
  ASSERT_FALSE(otherAlbum.empty());
  uploading_->setPaused(true);
  std::vector<std::shared_ptr<TestItem>> mine;
  std::vector<std::shared_ptr<TestItem>> theirs;
  for (int i = 0; i < 3; ++i) {
    mine.push_back(item("m-" + std::to_string(i) + ".jpg"));
    theirs.push_back(item("o-" + std::to_string(i) + ".jpg", 16 * 1024, S::queued, otherAlbum));
  }
  // This album goes first so that its items take the three slots, and the other album's items wait
  // behind them.
  uploading_->queueUploads(asItems(mine));
  uploading_->queueUploads(asItems(theirs));
  ASSERT_TRUE(waitUntil([&] { return meter_->active() == 3; }));
  uploading_->cancelAll(album_);
  // Waits for this album alone, because the other album's items cannot finish before the resume.
  ASSERT_TRUE(waitUntil([&] { return allEnded(mine); }));
  EXPECT_TRUE(uploading_->paused());
  EXPECT_EQ(uploading_->coordinator()->state(), TQUploadSessionCoordinator::State::suspended);
  for (const auto& i : mine) EXPECT_EQ(i->status(), S::canceled);
  EXPECT_TRUE(uploadRequests().empty());

  uploading_->setPaused(false);
  ASSERT_TRUE(settle(theirs));
  for (const auto& i : theirs) EXPECT_EQ(i->status(), S::success);
  for (const auto& i : mine) EXPECT_EQ(uploadsNamed(i->destinationFilename()), 0);
  // Three uploads in total, all from the other album: the cancelled items held the slots first but
  // sent nothing, neither before nor after the resume.
  EXPECT_EQ(emulator_->uploads().size(), 3u);
}

}  // namespace
