#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "orvanta/uploading/TQUploadingItemStatus.h"

namespace OrvantaUploading {

struct UploadByteCount {
  std::int64_t bytesSent = 0;
  std::int64_t bytesExpected = 0;
  bool operator==(const UploadByteCount&) const = default;
};

// The upload queue's bookkeeping of bytes and upload counts, overall, per
// upload and per destination album. A plain value without a lock: its owner
// serialises every use. An upload is in at most one of processing and
// completed. Byte arithmetic is signed and unclamped.
struct TQUploadProgress {
  std::map<std::string, UploadByteCount> processing;
  std::map<std::string, UploadByteCount> completed;
  std::int64_t totalCompleted = 0;
  std::int64_t totalExpected = 0;
  std::map<std::string, std::int64_t> completedByDestination;
  std::map<std::string, std::int64_t> expectedByDestination;
  std::map<std::string, int> numberOfUploadsExpected;
  std::map<std::string, int> numberOfUploadsCompleted;
  std::map<std::string, std::set<std::string>> uploadsByTarget;

  // Nothing when the upload is under way; a completed one moves back as it is.
  void addUpload(const std::string& identifier, std::int64_t size,
                 const std::string& destinationUri);
  // Only for an upload under way; the totals follow the differences.
  void updateUpload(const std::string& identifier, const std::string& destinationUri,
                    std::int64_t bytesSent, std::int64_t bytesExpected);
  // success counts every expected byte; error, errorPending and canceled take
  // the sent bytes back (canceled then removes the upload); duplicatePending
  // and duplicate are removed as they stand. Other statuses count nothing.
  void finishUpload(const std::string& identifier, const std::string& destinationUri,
                    TQUploadingItemStatus status);
  // Only for a completed upload: it leaves every count and total.
  void removeUpload(const std::string& identifier, const std::string& destinationUri);

  // Sent of expected while under way, 1 once completed, else 0.
  float fractionCompleted(const std::string& upload) const;
  // 0 without byte counts for the destination; 1 when it expects nothing.
  float fractionCompletedForDestination(const std::string& destinationUri) const;
  // totalCompleted / totalExpected, 1 while nothing is expected.
  float totalFraction() const;
};

}  // namespace OrvantaUploading
