#include "orvanta/uploading/TQUploadingItemStatus.h"

#include <algorithm>

namespace OrvantaUploading {

namespace {

// The size is a template parameter so that one search serves both the list of 8 and the list of 4.
template <std::size_t N>
bool contains(const std::array<TQUploadingItemStatus, N>& list, TQUploadingItemStatus status) {
  return std::find(list.begin(), list.end(), status) != list.end();
}

}  // namespace

std::int16_t rawValue(TQUploadingItemStatus status) {
  return static_cast<std::int16_t>(status);
}

std::optional<TQUploadingItemStatus> tqUploadingItemStatusFromRawValue(std::int16_t raw) {
  // The raw values run from 0 to 11 without gaps, so a range check is enough: 11 gives preparing,
  // 12 and -1 give nothing. A new status above preparing must raise this bound.
  if (raw < 0 || raw > rawValue(TQUploadingItemStatus::preparing)) return std::nullopt;
  return static_cast<TQUploadingItemStatus>(raw);
}

OrvantaPlatform::Value number(TQUploadingItemStatus status) {
  return OrvantaPlatform::Value(static_cast<int>(rawValue(status)));
}

std::string_view name(TQUploadingItemStatus status) {
  // By raw value.
  static constexpr std::array<std::string_view, 12> kNames{
      "queued",           "uploading",    "uploadRetryingOnce", "uploadRetryingTwice",
      "success",          "error",        "canceled",           "duplicate",
      "duplicatePending", "errorPending", "duplicateOverride",  "preparing"};
  // The lookup is unchecked and follows raw values, not declaration order: errorPending is
  // declared sixth but has raw value 9, and kNames[9] is its name.
  return kNames[static_cast<std::size_t>(rawValue(status))];
}

bool isProgressState(TQUploadingItemStatus status) {
  return contains(kTQUploadingInProgressStates, status);
}

bool isFinishedState(TQUploadingItemStatus status) {
  return contains(kTQUploadingFinishedStates, status);
}

bool isPendingState(TQUploadingItemStatus status) {
  return status == TQUploadingItemStatus::errorPending ||
         status == TQUploadingItemStatus::duplicatePending;
}

}  // namespace OrvantaUploading
