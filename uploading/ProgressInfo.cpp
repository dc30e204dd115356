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

std::shared_ptr<const ProgressInfo> ProgressInfo::info(
    const std::map<std::string, std::any>* notificationUserInfo) {
  if (notificationUserInfo) {
    auto it = notificationUserInfo->find(kUserInfoKey);
    if (it != notificationUserInfo->end()) {
      if (const auto* info = std::any_cast<std::shared_ptr<const ProgressInfo>>(&it->second)) {
        if (*info) return *info;
      }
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
  std::shared_ptr<const ProgressInfo> self = shared_from_this();
  OrvantaPlatform::DispatchQueue::main()->async([self] {
    OrvantaPlatform::Notification notification;
    notification.name = notificationName;
    notification.userObjects[kUserInfoKey] = self;
    OrvantaPlatform::NotificationCenter::defaultCenter().post(notification);
  });
}

}  // namespace OrvantaUploading
