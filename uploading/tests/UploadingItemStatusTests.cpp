#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "orvanta/uploading/TQUploadingItemStatus.h"

using namespace OrvantaUploading;
using S = TQUploadingItemStatus;

namespace {

// Expected facts for one status. In each row exactly one of the two flags is true.
struct StatusRow {
  S status;
  std::int16_t raw;
  bool inProgress;
  bool finished;
};

// In declaration order, which is the order of allCases.
const std::vector<StatusRow> kStatusTable = {
    {S::queued, 0, true, false},
    {S::uploading, 1, true, false},
    {S::uploadRetryingOnce, 2, true, false},
    {S::uploadRetryingTwice, 3, true, false},
    {S::success, 4, false, true},
    {S::errorPending, 9, true, false},
    {S::error, 5, false, true},
    {S::duplicatePending, 8, true, false},
    {S::duplicate, 7, false, true},
    {S::duplicateOverride, 10, true, false},
    {S::canceled, 6, false, true},
    {S::preparing, 11, true, false},
};

TEST(TQUploadingItemStatus, RawValuesCasesAndListsAgreeWithTheTable) {
  // Fatal on a mismatch, since the loop below indexes both lists by the same i.
  ASSERT_EQ(kAllTQUploadingItemStatuses.size(), kStatusTable.size());
  for (std::size_t i = 0; i < kStatusTable.size(); ++i) {
    const auto& row = kStatusTable[i];
    SCOPED_TRACE(std::string(name(row.status)));
    EXPECT_EQ(kAllTQUploadingItemStatuses[i], row.status);
    EXPECT_EQ(rawValue(row.status), row.raw);
    // Position and raw value differ, so both are checked: errorPending sits at index 5 but has raw
    // value 9.
    EXPECT_EQ(tqUploadingItemStatusFromRawValue(row.raw), row.status);
    EXPECT_EQ(number(row.status).asInteger(), row.raw);
    EXPECT_EQ(isProgressState(row.status), row.inProgress);
    EXPECT_EQ(isFinishedState(row.status), row.finished);
  }
  // The table uses each raw value from 0 to 11 once, so -1 and 12 are the nearest values outside
  // it.
  for (std::int16_t outside : {-1, 12, 100}) {
    EXPECT_FALSE(tqUploadingItemStatusFromRawValue(outside)) << outside;
  }
}

TEST(TQUploadingItemStatus, ListsKeepTheirOrder) {
  EXPECT_EQ(
      std::vector<S>(kTQUploadingInProgressStates.begin(), kTQUploadingInProgressStates.end()),
      (std::vector<S>{S::queued, S::preparing, S::uploading, S::uploadRetryingOnce,
                      S::uploadRetryingTwice, S::duplicatePending, S::duplicateOverride,
                      S::errorPending}));
  EXPECT_EQ(std::vector<S>(kTQUploadingFinishedStates.begin(), kTQUploadingFinishedStates.end()),
            (std::vector<S>{S::canceled, S::error, S::duplicate, S::success}));
  for (S status : kAllTQUploadingItemStatuses) {
    // Pending is narrower than in progress: queued, for example, is in progress but not pending.
    EXPECT_EQ(isPendingState(status), status == S::errorPending || status == S::duplicatePending)
        << name(status);
  }
}

}  // namespace
