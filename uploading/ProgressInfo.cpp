/*
 * Builds the progress payload, posts it as a notification and reads it back on the receiving side.
 * notifyProgress stores a shared_ptr to the payload under kUserInfoKey, and the info functions
 * look it up under the same key, so both sides must agree on the key and on the stored pointer
 * type.
 */
#include "orvanta/uploading/ProgressInfo.h"

#include <utility>

#include "orvanta/foundation/core/Logger.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"

namespace OrvantaUploading {

ProgressInfo::ProgressInfo(float totalProgress, std::string destinationUri,
                           float progressForDestinationUri, std::string itemIdentifier,
                           float itemProgress, TQUploadingItemStatus itemStatus,
                           std::optional<std::string> itemErrorMessage)
    : totalProgress_(totalProgress),
      destinationUri_(std::move(destinationUri)),
      progressForDestinationUri_(progressForDestinationUri),
      itemIdentifier_(std::move(itemIdentifier)),
      itemStatus_(itemStatus),
      itemProgress_(itemProgress),
      itemErrorMessage_(std::move(itemErrorMessage)) {}

std::shared_ptr<const ProgressInfo> ProgressInfo::make(
    float totalProgress, std::string destinationUri, float progressForDestinationUri,
    std::string itemIdentifier, float itemProgress, TQUploadingItemStatus itemStatus,
    std::optional<std::string> itemErrorMessage) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return std::shared_ptr<const ProgressInfo>(new ProgressInfo(
      totalProgress, std::move(destinationUri), progressForDestinationUri,
      std::move(itemIdentifier), itemProgress, itemStatus, std::move(itemErrorMessage)));
}

std::shared_ptr<const ProgressInfo> ProgressInfo::info(
    const std::map<std::string, std::any>* notificationUserInfo) {
  if (notificationUserInfo) {
    auto it = notificationUserInfo->find(kUserInfoKey);
    if (it != notificationUserInfo->end()) {
      std::shared_ptr<const ProgressInfo> info;
      // std::any_cast matches the exact type and does not convert, so the const and the mutable
      // pointer need a test each. Given a pointer, it returns null on a mismatch instead of
      // throwing.
      if (const auto* held = std::any_cast<std::shared_ptr<const ProgressInfo>>(&it->second)) {
        info = *held;
      } else if (const auto* mutableHeld =
                     std::any_cast<std::shared_ptr<ProgressInfo>>(&it->second)) {
        info = *mutableHeld;
      }
      // A stored pointer that is itself null counts as missing and is logged below.
      if (info) return info;
    }
  }
  OrvantaCore::log().error(OrvantaCore::DefaultLogs::global, "No progress info");
  return nullptr;
}

std::shared_ptr<const ProgressInfo> ProgressInfo::info(
    const OrvantaPlatform::Notification& notification) {
  return info(&notification.userObjects);
}

void ProgressInfo::notifyProgress() const {
  // The block holds this shared_ptr, so the payload outlives a caller that drops its own before
  // the main queue gets to it. The caller does not wait for the observers.
  std::shared_ptr<const ProgressInfo> self = shared_from_this();
  OrvantaPlatform::DispatchQueue::main()->async([self] {
    OrvantaPlatform::Notification notification;
    notification.name = notificationName;
    notification.userObjects[kUserInfoKey] = self;
    OrvantaPlatform::NotificationCenter::defaultCenter().post(notification);
  });
}

}  // namespace OrvantaUploading
