/*
 * Checks how upload progress is counted in bytes and in uploads, and how a snapshot of it reaches
 * listeners. A table of call sequences runs on a fresh TQUploadProgress per row and compares its
 * totals, maps and fractions for one upload in one album. The remaining tests take a ProgressInfo
 * from its arguments through the payload of a notification to an observer on the main queue. That
 * last step uses the process-wide notification center and main queue, so its test drains the queue
 * first and removes its observer afterwards.
 */
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>

#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/system/NotificationCenter.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/uploading/ProgressInfo.h"
#include "orvanta/uploading/TQUploadProgress.h"

using namespace OrvantaUploading;
using S = TQUploadingItemStatus;

namespace {

// The table looks up only this upload and the album below. Calls made with other keys would show
// in the totals alone.
const std::string kUpload = "u1";
const std::string kAlbum = "/api/v2/album/A";

// Turns a missing key into nullopt, so a test can tell "no entry" from an entry of zero. Indexing
// with [] would insert a zero and hide the difference.
template <class V>
std::optional<V> find(const std::map<std::string, V>& map, const std::string& key) {
  if (auto it = map.find(key); it != map.end()) return it->second;
  return std::nullopt;
}

// A sequence of calls and the state it must end in. For the optional fields nullopt demands that
// the key is absent, while 0 demands an entry holding zero; the two lead to different album
// fractions.
struct SequenceCase {
  const char* name;
  std::function<void(TQUploadProgress&)> calls;
  std::int64_t totalCompleted;
  std::int64_t totalExpected;
  // An upload is under way or finished, so at most one of this field and the next has a value.
  // Both are empty once it is cancelled or removed, or if it was not added.
  std::optional<UploadByteCount> processing;
  std::optional<UploadByteCount> completed;
  // Counts uploads, not bytes. The expected rows show that the entry disappears, and does not stay
  // at 0, when the album's last upload is taken away.
  std::optional<int> uploadsExpected;
  std::optional<int> uploadsCompleted;
  // Bytes done and expected for the album; nothing when it has no count.
  std::optional<std::int64_t> albumCompleted;
  std::optional<std::int64_t> albumExpected;
  // Reads 0 for an upload that is not known and 1 for one that has finished, even with an error.
  float uploadFraction;
  // Reads 0 when the album has no byte counts, but 1 when it has them and expects 0 bytes.
  float albumFraction;
};

std::ostream& operator<<(std::ostream& os, const SequenceCase& c) {
  return os << c.name;
}

class UploadProgressSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(UploadProgressSequence, EndsWithTheCounts) {
  const auto& c = GetParam();
  TQUploadProgress progress;
  // The object starts empty, so the row's calls are its whole history.
  c.calls(progress);
  EXPECT_EQ(progress.totalCompleted, c.totalCompleted);
  EXPECT_EQ(progress.totalExpected, c.totalExpected);
  EXPECT_EQ(find(progress.processing, kUpload), c.processing);
  EXPECT_EQ(find(progress.completed, kUpload), c.completed);
  EXPECT_EQ(find(progress.numberOfUploadsExpected, kAlbum), c.uploadsExpected);
  EXPECT_EQ(find(progress.numberOfUploadsCompleted, kAlbum), c.uploadsCompleted);
  EXPECT_EQ(find(progress.completedByDestination, kAlbum), c.albumCompleted);
  EXPECT_EQ(find(progress.expectedByDestination, kAlbum), c.albumExpected);
  EXPECT_FLOAT_EQ(progress.fractionCompleted(kUpload), c.uploadFraction);
  EXPECT_FLOAT_EQ(progress.fractionCompletedForDestination(kAlbum), c.albumFraction);
  // Checked for the rows that expect no entry as well: the upload must not stand in both maps at
  // once.
  EXPECT_LE(progress.processing.count(kUpload) + progress.completed.count(kUpload), 1u);
}

void add100(TQUploadProgress& p) {
  p.addUpload(kUpload, 100, kAlbum);
}
// The common starting point of many rows: 40 of 100 bytes sent, with the upload still in
// processing.
void sent40(TQUploadProgress& p) {
  add100(p);
  p.updateUpload(kUpload, kAlbum, 40, 100);
}

// After the calls, a row lists the total bytes done and expected, the processing and completed
// entries, the album's uploads expected and completed, its bytes done and expected, and last the
// upload's and the album's fraction.
INSTANTIATE_TEST_SUITE_P(Calls, UploadProgressSequence,
                         ::testing::
                             Values(SequenceCase{"NewUploadStartsItsAlbumAtZero", add100, 0, 100,
                                                 UploadByteCount{0, 100}, std::nullopt, 1,
                                                 std::nullopt, 0, 100, 0, 0},
                                    SequenceCase{"AddedTwiceCountsOnce",
                                                 [](TQUploadProgress& p) {
                                                   add100(p);
                                                   // The second call adds nothing: 100 bytes stay
                                                   // expected, not 200, and the album still expects one
                                                   // upload.
                                                   add100(p);
                                                 },
                                                 0, 100, UploadByteCount{0, 100}, std::nullopt, 1,
                                                 std::nullopt, 0, 100, 0, 0},
                                    SequenceCase{"FortyOfHundredThenSuccessCountsEveryByte",
                                                 [](TQUploadProgress& p) {
                                                   sent40(p);
                                                   // Success adds the bytes not yet reported, 100 - 40
                                                   // = 60, so the totals reach 100.
                                                   p.finishUpload(kUpload, kAlbum, S::success);
                                                 },
                                                 100, 100, std::nullopt, UploadByteCount{100, 100},
                                                 1, 1, 100, 100, 1, 1},
                                    SequenceCase{"FortyOfHundredThenErrorTakesTheBytesBack",
                                                 [](TQUploadProgress& p) {
                                                   sent40(p);
                                                   // The 40 bytes sent are taken off again, giving 0 of
                                                   // 100. The upload still counts as completed, so its
                                                   // own fraction is 1 while the album's is 0.
                                                   p.finishUpload(kUpload, kAlbum, S::error);
                                                 },
                                                 0, 100, std::nullopt, UploadByteCount{0, 100}, 1,
                                                 1, 0, 100, 1, 0},
                                    SequenceCase{"ErrorThenRemoveGivesZero",
                                                 [](TQUploadProgress& p) {
                                                   sent40(p);
                                                   p.finishUpload(kUpload, kAlbum, S::error);
                                                   // Removing the failed upload also takes off its 100
                                                   // expected bytes and drops both upload counts. The
                                                   // album's byte entries remain at 0, which is why its
                                                   // fraction becomes 1.
                                                   p.removeUpload(kUpload, kAlbum);
                                                 },
                                                 0, 0, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, 0, 0, 0, 1},
                                    SequenceCase{"ErrorPendingCountsAsAFailureAtOnce",
                                                 [](TQUploadProgress& p) {
                                                   sent40(p);
                                                   // Gives the same counts as a plain error, without
                                                   // waiting for a final status.
                                                   p.finishUpload(kUpload, kAlbum, S::errorPending);
                                                 },
                                                 0, 100, std::nullopt, UploadByteCount{0, 100}, 1,
                                                 1, 0, 100, 1, 0},
                                    SequenceCase{"CancelledWhileUnderWayLeavesEveryTotal",
                                                 [](TQUploadProgress& p) {
                                                   sent40(p);
                                                   // Takes off both the 40 bytes sent and the 100
                                                   // expected, and leaves the upload in neither map.
                                                   // The album's completed count still goes to 1,
                                                   // although its expected count is gone.
                                                   p.finishUpload(kUpload, kAlbum, S::canceled);
                                                 },
                                                 0, 0, std::nullopt, std::nullopt, std::nullopt, 1,
                                                 0, 0, 0, 1},
                                    SequenceCase{"CancelledOutsideProcessingCountsNothing",
                                                 [](TQUploadProgress& p) {
                                                   // The upload was not added, so no entry is made for
                                                   // the album either, and its fraction is 0 where the
                                                   // row above has 1.
                                                   p.finishUpload(kUpload, kAlbum, S::canceled);
                                                 },
                                                 0, 0, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt, std::nullopt, 0, 0},
                                    SequenceCase{"DuplicateLeavesAsItStood",
                                                 [](TQUploadProgress& p) {
                                                   sent40(p);
                                                   // Ends with the same counts as a cancel under way.
                                                   p.finishUpload(kUpload, kAlbum, S::duplicate);
                                                 },
                                                 0, 0, std::nullopt, std::nullopt, std::nullopt, 1,
                                                 0, 0, 0, 1},
                                    SequenceCase{"StatusStillInProgressCountsNothing",
                                                 [](TQUploadProgress& p) {
                                                   sent40(p);
                                                   // This status does not end an upload, so the call
                                                   // leaves it in processing at 40 of 100.
                                                   p.finishUpload(kUpload, kAlbum, S::uploading);
                                                 },
                                                 40, 100, UploadByteCount{40, 100}, std::nullopt, 1,
                                                 std::nullopt, 40, 100, 0.4f, 0.4f},
                                    SequenceCase{"ReAddingACompletedUploadMovesItBackAsItWas",
                                                 [](TQUploadProgress& p) {
                                                   sent40(p);
                                                   p.finishUpload(kUpload, kAlbum, S::success);
                                                   // The upload returns to processing with its old 100
                                                   // of 100, but its size is expected anew: 100 + 100 =
                                                   // 200 bytes and two uploads, one of them completed.
                                                   // The album therefore stands at 100 / 200 = 0.5.
                                                   add100(p);
                                                 },
                                                 100, 200, UploadByteCount{100, 100}, std::nullopt,
                                                 2, 1, 100, 200, 1, 0.5f},
                                    SequenceCase{"SentPastTheExpectedCountLowersTheTotalOnSuccess",
                                                 [](TQUploadProgress& p) {
                                                   add100(p);
                                                   p.updateUpload(kUpload, kAlbum, 120, 100);
                                                   // The correction on success can be negative: 100 -
                                                   // 120 = -20 brings the totals from 120 to 100. The
                                                   // completed entry keeps the 120, yet the fraction is
                                                   // 1 and not 1.2.
                                                   p.finishUpload(kUpload, kAlbum, S::success);
                                                 },
                                                 100, 100, std::nullopt, UploadByteCount{120, 100},
                                                 1, 1, 100, 100, 1, 1},
                                    SequenceCase{"DestinationExpectingNoBytesGivesOne",
                                                 [](TQUploadProgress& p) {
                                                   // With 0 bytes expected there is nothing to divide
                                                   // by: the album reads 1, while the upload itself,
                                                   // still under way, reads 0.
                                                   p.addUpload(kUpload, 0, kAlbum);
                                                 },
                                                 0, 0, UploadByteCount{0, 0}, std::nullopt, 1,
                                                 std::nullopt, 0, 0, 0, 1},
                                    SequenceCase{"OtherExpectedCountMovesTheTotals",
                                                 [](TQUploadProgress& p) {
                                                   add100(p);
                                                   // An update may change the expected size. The totals
                                                   // move by the difference, 160 - 100 = 60, and both
                                                   // fractions become 40 / 160 = 0.25.
                                                   p.updateUpload(kUpload, kAlbum, 40, 160);
                                                 },
                                                 40, 160, UploadByteCount{40, 160}, std::nullopt, 1,
                                                 std::nullopt, 40, 160, 0.25f, 0.25f},
                                    SequenceCase{"OtherExpectedCountThenSuccessCountsIt",
                                                 [](TQUploadProgress& p) {
                                                   add100(p);
                                                   p.updateUpload(kUpload, kAlbum, 40, 80);
                                                   // The update lowered the expected total from 100 to
                                                   // 80. Success then adds 80 - 40 = 40, so the new
                                                   // size is what counts and not the one first added.
                                                   p.finishUpload(kUpload, kAlbum, S::success);
                                                 },
                                                 80, 80, std::nullopt, UploadByteCount{80, 80}, 1,
                                                 1, 80, 80, 1, 1},
                                    SequenceCase{"UpdateOfAnUnknownUploadChangesNothing",
                                                 [](TQUploadProgress& p) {
                                                   // Without an earlier addUpload() the update makes no
                                                   // entry and leaves the totals alone.
                                                   p.updateUpload(kUpload, kAlbum, 10, 100);
                                                 },
                                                 0, 0, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt, std::nullopt, 0, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TQUploadProgress, SuccessForAnAlbumWithoutByteCountsLogsAndStartsIt) {
  OrvantaPlatform::ScopedLogCapture logs;
  TQUploadProgress progress;
  // The upload is added under one album and finished under another, so kAlbum has no byte count
  // when success is reported. That is logged, and its count starts at the upload's full 100 bytes.
  progress.addUpload(kUpload, 100, "/api/v2/album/Other");
  progress.finishUpload(kUpload, kAlbum, S::success);
  EXPECT_EQ(find(progress.completedByDestination, kAlbum), 100);
  EXPECT_TRUE(logs.contains("bytesUploadedForDestinationUri should not be nil"));
}

TEST(TQUploadProgress, TotalFractionIsOneWhileNothingIsExpected) {
  TQUploadProgress progress;
  // An empty object reads 1 and does not divide by zero.
  EXPECT_FLOAT_EQ(progress.totalFraction(), 1);
  progress.addUpload("a", 100, kAlbum);
  progress.addUpload("b", 300, kAlbum);
  progress.updateUpload("a", kAlbum, 100, 100);
  // The fraction is weighted by size: 100 of 100 + 300 bytes is 0.25, whereas the mean of the two
  // uploads' fractions would be 0.5.
  EXPECT_FLOAT_EQ(progress.totalFraction(), 0.25f);
}

TEST(ProgressInfo, InitialiserTakesItemProgressBeforeItemStatus) {
  // The three floats differ, so two of them swapped in the argument list would show in the checks
  // below.
  auto info = ProgressInfo::make(0.5f, kAlbum, 0.25f, kUpload, 0.75f, S::uploading, "late");
  EXPECT_FLOAT_EQ(info->totalProgress(), 0.5f);
  EXPECT_EQ(info->destinationUri(), kAlbum);
  EXPECT_FLOAT_EQ(info->progressForDestinationUri(), 0.25f);
  EXPECT_EQ(info->itemIdentifier(), kUpload);
  EXPECT_FLOAT_EQ(info->itemProgress(), 0.75f);
  EXPECT_EQ(info->itemStatus(), S::uploading);
  EXPECT_EQ(info->itemErrorMessage(), "late");
}

// Made outside a shared_ptr, its notifyProgress() could not hand itself on.
TEST(ProgressInfo, IsMadeOnlyInASharedPtr) {
  EXPECT_FALSE((std::is_constructible_v<ProgressInfo, float, std::string, float, std::string, float,
                                        S, std::optional<std::string>>));
  // A copy or a moved-to object could live outside a shared_ptr just like one built directly, so
  // both ways are closed as well.
  EXPECT_FALSE(std::is_copy_constructible_v<ProgressInfo>);
  EXPECT_FALSE(std::is_move_constructible_v<ProgressInfo>);
}

TEST(ProgressInfo, InfoReadsThePayloadHeldEitherWay) {
  auto info = ProgressInfo::make(1, kAlbum, 1, kUpload, 1, S::success, std::nullopt);
  // std::any gives a value back only under its exact type, and shared_ptr to const and to
  // non-const are two types. info() has to accept both and return the same object.
  const std::map<std::string, std::any> asConst{{"ProgressInfo", info}};
  const std::map<std::string, std::any> asMutable{
      {"ProgressInfo", std::const_pointer_cast<ProgressInfo>(info)}};
  EXPECT_EQ(ProgressInfo::info(&asConst), info);
  EXPECT_EQ(ProgressInfo::info(&asMutable), info);
}

TEST(ProgressInfo, InfoNeedsAPayloadOfItsOwnType) {
  OrvantaPlatform::ScopedLogCapture logs;
  // The cast selects the form of info() that takes a map, since it also accepts a Notification.
  EXPECT_FALSE(ProgressInfo::info(static_cast<const std::map<std::string, std::any>*>(nullptr)));
  std::map<std::string, std::any> wrongType{{"ProgressInfo", std::string("not an info")}};
  EXPECT_FALSE(ProgressInfo::info(&wrongType));
  // Here the key and the type are right but the pointer is null, which counts as no info too.
  std::map<std::string, std::any> empty{{"ProgressInfo", std::shared_ptr<const ProgressInfo>()}};
  EXPECT_FALSE(ProgressInfo::info(&empty));
  // One record for each of the three refusals: no map, a wrong type and a null pointer.
  EXPECT_EQ(logs.records().size(), 3u);
  EXPECT_TRUE(logs.contains("No progress info"));
}

TEST(ProgressInfo, NotifyPostsFromTheMainQueue) {
  using OrvantaPlatform::DispatchQueue;
  using OrvantaPlatform::NotificationCenter;
  // Runs whatever is already waiting on the main queue, so that the later drain delivers this
  // test's own post.
  DispatchQueue::drainMain();
  std::shared_ptr<const ProgressInfo> received;
  bool onMain = false;
  auto token = NotificationCenter::defaultCenter().addObserver(
      ProgressInfo::notificationName, nullptr, nullptr,
      [&](const OrvantaPlatform::Notification& n) {
        received = ProgressInfo::info(n);
        // Also holds that the notification names no sender object.
        onMain = DispatchQueue::isMainThread() && !n.object;
      });
  auto info = ProgressInfo::make(1, kAlbum, 1, kUpload, 1, S::success, std::nullopt);
  info->notifyProgress();
  // notifyProgress() only puts the post on the main queue. Nothing may have arrived until that
  // queue is drained below.
  EXPECT_FALSE(received);
  DispatchQueue::drainMain();
  // The center outlives this test and the observer refers to its locals, so the observer must be
  // gone before they are. It must also stay until the drain has delivered the post.
  NotificationCenter::defaultCenter().removeObserver(token);
  // Compares pointers: the observer gets the very object that was notified, not a copy.
  EXPECT_EQ(received, info);
  EXPECT_TRUE(onMain);
}

}  // namespace
