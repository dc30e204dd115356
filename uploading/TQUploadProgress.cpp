#include "orvanta/uploading/TQUploadProgress.h"

#include "orvanta/foundation/core/Logger.h"

namespace OrvantaUploading {

namespace {

// Lowers a count, dropping the key when it reaches its last one.
void decrement(std::map<std::string, int>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  if (it->second == 1) {
    counts.erase(it);
  } else {
    --it->second;
  }
}

// A destination without an entry stays without one, since fractionCompletedForDestination() reads
// a missing entry as no progress.
void addIfPresent(std::map<std::string, std::int64_t>& bytes, const std::string& key,
                  std::int64_t delta) {
  if (auto it = bytes.find(key); it != bytes.end()) it->second += delta;
}

}  // namespace

void TQUploadProgress::addUpload(const std::string& identifier, std::int64_t size,
                                 const std::string& destinationUri) {
  if (processing.contains(identifier)) return;
  if (auto done = completed.find(identifier); done != completed.end()) {
    processing[identifier] = done->second;
    completed.erase(done);
  } else {
    processing[identifier] = UploadByteCount{0, size};
  }
  uploadsByTarget[destinationUri].insert(identifier);
  ++numberOfUploadsExpected[destinationUri];
  totalExpected += size;
  // The first upload for a destination creates both byte entries together, because the
  // destination's fraction needs both. Later uploads only raise the expected bytes and keep what
  // has been sent.
  if (auto it = expectedByDestination.find(destinationUri); it != expectedByDestination.end()) {
    it->second += size;
  } else {
    expectedByDestination[destinationUri] = size;
    completedByDestination[destinationUri] = 0;
  }
}

void TQUploadProgress::updateUpload(const std::string& identifier,
                                    const std::string& destinationUri, std::int64_t bytesSent,
                                    std::int64_t bytesExpected) {
  auto it = processing.find(identifier);
  if (it == processing.end()) return;
  // The old counts are copied before they are overwritten, since the totals move by the
  // difference. Going from 10 of 100 to 40 of 120 adds 30 to the completed totals and 20 to the
  // expected ones.
  const UploadByteCount old = it->second;
  it->second = UploadByteCount{bytesSent, bytesExpected};
  const std::int64_t expectedDelta = bytesExpected - old.bytesExpected;
  const std::int64_t sentDelta = bytesSent - old.bytesSent;
  totalExpected += expectedDelta;
  addIfPresent(expectedByDestination, destinationUri, expectedDelta);
  totalCompleted += sentDelta;
  completedByDestination[destinationUri] += sentDelta;
}

void TQUploadProgress::finishUpload(const std::string& identifier,
                                    const std::string& destinationUri,
                                    TQUploadingItemStatus status) {
  if (completed.contains(identifier)) return;
  switch (status) {
    case TQUploadingItemStatus::success: {
      auto it = processing.find(identifier);
      if (it == processing.end()) break;
      const UploadByteCount entry = it->second;
      processing.erase(it);
      // The bytes not yet reported are added on success, so an upload finished at 30 of 100 is
      // stored as 100 of 100 and raises the totals by 70.
      const std::int64_t rest = entry.bytesExpected - entry.bytesSent;
      completed[identifier] =
          UploadByteCount{rest > 0 ? entry.bytesExpected : entry.bytesSent, entry.bytesExpected};
      totalCompleted += rest;
      if (auto dest = completedByDestination.find(destinationUri);
          dest != completedByDestination.end()) {
        dest->second += rest;
      } else {
        OrvantaCore::log().error(OrvantaCore::DefaultLogs::global,
                                 "bytesUploadedForDestinationUri should not be nil");
        completedByDestination[destinationUri] = entry.bytesExpected;
      }
      break;
    }
    // errorPending is counted as a failure at once, so that an item handed
    // over in that status does not keep the queue uploading for ever.
    case TQUploadingItemStatus::error:
    case TQUploadingItemStatus::errorPending:
    case TQUploadingItemStatus::canceled: {
      auto it = processing.find(identifier);
      if (it == processing.end()) return;
      // Copied first, because updateUpload() and the erase below work on the same entry. Resetting
      // the sent bytes must happen while the upload is still in processing, as updateUpload()
      // ignores it otherwise: a failure at 40 of 100 lowers the completed totals by 40 and leaves
      // the 100 expected.
      const std::int64_t expected = it->second.bytesExpected;
      updateUpload(identifier, destinationUri, 0, expected);
      processing.erase(identifier);
      completed[identifier] = UploadByteCount{0, expected};
      if (status == TQUploadingItemStatus::canceled) removeUpload(identifier, destinationUri);
      break;
    }
    case TQUploadingItemStatus::duplicatePending:
    case TQUploadingItemStatus::duplicate: {
      auto it = processing.find(identifier);
      if (it == processing.end()) return;
      // removeUpload() looks only in completed, so the entry passes through there with its bytes
      // unchanged. At 40 of 100, the removal then takes 40 off the completed totals and 100 off
      // the expected ones.
      completed[identifier] = it->second;
      processing.erase(it);
      removeUpload(identifier, destinationUri);
      break;
    }
    default:
      return;
  }
  ++numberOfUploadsCompleted[destinationUri];
}

void TQUploadProgress::removeUpload(const std::string& identifier,
                                    const std::string& destinationUri) {
  auto it = completed.find(identifier);
  if (it == completed.end()) return;
  // Copied before the erase, as its bytes are still needed to lower the totals.
  const UploadByteCount entry = it->second;
  completed.erase(it);
  decrement(numberOfUploadsCompleted, destinationUri);
  decrement(numberOfUploadsExpected, destinationUri);
  if (auto target = uploadsByTarget.find(destinationUri); target != uploadsByTarget.end()) {
    target->second.erase(identifier);
    if (target->second.empty()) uploadsByTarget.erase(target);
  }
  totalCompleted -= entry.bytesSent;
  totalExpected -= entry.bytesExpected;
  addIfPresent(completedByDestination, destinationUri, -entry.bytesSent);
  addIfPresent(expectedByDestination, destinationUri, -entry.bytesExpected);
}

float TQUploadProgress::fractionCompleted(const std::string& upload) const {
  // An upload under way that expects no bytes skips the division and yields 0. Any upload in
  // completed yields 1, a failed one included.
  if (auto it = processing.find(upload); it != processing.end() && it->second.bytesExpected > 0) {
    return static_cast<float>(it->second.bytesSent) / static_cast<float>(it->second.bytesExpected);
  }
  return completed.contains(upload) ? 1.0f : 0.0f;
}

float TQUploadProgress::fractionCompletedForDestination(const std::string& destinationUri) const {
  auto expected = expectedByDestination.find(destinationUri);
  auto done = completedByDestination.find(destinationUri);
  if (expected == expectedByDestination.end() || done == completedByDestination.end()) return 0;
  // The byte entries of a destination outlive its uploads, so after the last removal the expected
  // bytes can be 0. This also avoids a division by zero.
  if (expected->second <= 0) return 1;
  return static_cast<float>(done->second) / static_cast<float>(expected->second);
}

float TQUploadProgress::totalFraction() const {
  if (totalExpected == 0) return 1;
  return static_cast<float>(totalCompleted) / static_cast<float>(totalExpected);
}

}  // namespace OrvantaUploading
