#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/platform/system/NotificationCenter.h"
#include "orvanta/uploading/TQUploadingItemStatus.h"

namespace OrvantaUploading {

// The payload of the upload queue's progress notification, immutable and
// made only in a shared_ptr. It travels in the notification's user objects
// under kUserInfoKey as a std::shared_ptr<const ProgressInfo>.
class ProgressInfo final : public std::enable_shared_from_this<ProgressInfo> {
 public:
  static constexpr const char* notificationName = "TQUploadingTotalProgressNotification";
  static constexpr const char* kUserInfoKey = "ProgressInfo";

  // itemProgress comes before itemStatus here, unlike the fields.
  static std::shared_ptr<const ProgressInfo> make(float totalProgress, std::string destinationUri,
                                                  float progressForDestinationUri,
                                                  std::string itemIdentifier, float itemProgress,
                                                  TQUploadingItemStatus itemStatus,
                                                  std::optional<std::string> itemErrorMessage);
  ProgressInfo(const ProgressInfo&) = delete;
  ProgressInfo& operator=(const ProgressInfo&) = delete;

  // The payload under "ProgressInfo" (a shared_ptr to a const ProgressInfo or
  // to a ProgressInfo), or nothing (logged) when the user info is missing or
  // holds something else there.
  static std::shared_ptr<const ProgressInfo> info(
      const std::map<std::string, std::any>* notificationUserInfo);
  static std::shared_ptr<const ProgressInfo> info(
      const OrvantaPlatform::Notification& notification);

  float totalProgress() const { return totalProgress_; }
  const std::string& destinationUri() const { return destinationUri_; }
  float progressForDestinationUri() const { return progressForDestinationUri_; }
  const std::string& itemIdentifier() const { return itemIdentifier_; }
  TQUploadingItemStatus itemStatus() const { return itemStatus_; }
  float itemProgress() const { return itemProgress_; }
  const std::optional<std::string>& itemErrorMessage() const { return itemErrorMessage_; }

  // Posts the notification from the main queue, without an object.
  void notifyProgress() const;

 private:
  ProgressInfo(float totalProgress, std::string destinationUri, float progressForDestinationUri,
               std::string itemIdentifier, float itemProgress, TQUploadingItemStatus itemStatus,
               std::optional<std::string> itemErrorMessage);

  const float totalProgress_;
  const std::string destinationUri_;
  const float progressForDestinationUri_;
  const std::string itemIdentifier_;
  const TQUploadingItemStatus itemStatus_;
  const float itemProgress_;
  const std::optional<std::string> itemErrorMessage_;
};

}  // namespace OrvantaUploading
