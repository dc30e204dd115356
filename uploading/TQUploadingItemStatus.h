#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "orvanta/platform/data/Value.h"

namespace OrvantaUploading {

// The status of an item of the upload queue. The raw values are not in
// declaration order; the declaration order is that of allCases.
enum class TQUploadingItemStatus : std::int16_t {
  queued = 0,
  uploading = 1,
  uploadRetryingOnce = 2,
  uploadRetryingTwice = 3,
  success = 4,
  errorPending = 9,
  error = 5,
  duplicatePending = 8,
  duplicate = 7,
  duplicateOverride = 10,
  canceled = 6,
  preparing = 11,
};

inline constexpr std::array<TQUploadingItemStatus, 12> kAllTQUploadingItemStatuses{
    TQUploadingItemStatus::queued,
    TQUploadingItemStatus::uploading,
    TQUploadingItemStatus::uploadRetryingOnce,
    TQUploadingItemStatus::uploadRetryingTwice,
    TQUploadingItemStatus::success,
    TQUploadingItemStatus::errorPending,
    TQUploadingItemStatus::error,
    TQUploadingItemStatus::duplicatePending,
    TQUploadingItemStatus::duplicate,
    TQUploadingItemStatus::duplicateOverride,
    TQUploadingItemStatus::canceled,
    TQUploadingItemStatus::preparing,
};

inline constexpr std::array<TQUploadingItemStatus, 8> kTQUploadingInProgressStates{
    TQUploadingItemStatus::queued,
    TQUploadingItemStatus::preparing,
    TQUploadingItemStatus::uploading,
    TQUploadingItemStatus::uploadRetryingOnce,
    TQUploadingItemStatus::uploadRetryingTwice,
    TQUploadingItemStatus::duplicatePending,
    TQUploadingItemStatus::duplicateOverride,
    TQUploadingItemStatus::errorPending,
};

inline constexpr std::array<TQUploadingItemStatus, 4> kTQUploadingFinishedStates{
    TQUploadingItemStatus::canceled,
    TQUploadingItemStatus::error,
    TQUploadingItemStatus::duplicate,
    TQUploadingItemStatus::success,
};

std::int16_t rawValue(TQUploadingItemStatus status);
// 0 to 11; nothing for any other value.
std::optional<TQUploadingItemStatus> tqUploadingItemStatusFromRawValue(std::int16_t raw);
// The raw value as a number.
OrvantaPlatform::Value number(TQUploadingItemStatus status);
// The case's name, for logs.
std::string_view name(TQUploadingItemStatus status);

bool isProgressState(TQUploadingItemStatus status);
bool isFinishedState(TQUploadingItemStatus status);
// errorPending and duplicatePending: in progress by the lists, but treated
// like finished statuses when the queue decides whether to upload.
bool isPendingState(TQUploadingItemStatus status);

}  // namespace OrvantaUploading
