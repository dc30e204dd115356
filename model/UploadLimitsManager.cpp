/*
 * Decides whether a file extension is acceptable for a category, using a user's own limits first
 * and built-in defaults second. The per-category checks all lead to isAccepted(), which fetches
 * the limits synchronously, selects the category's limit with uploadLimit() and looks the
 * extension up in its set. getAcceptedFileType() runs these checks in a fixed order. The provider
 * methods at the end only forward, and cope with having no provider.
 */
#include "orvanta/model/UploadLimitsManager.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include "orvanta/platform/base/TextUtilities.h"

namespace OrvantaModel {

namespace {

// A default limit of the type: one file-type entry per listed type (no
// signatures, offset 0, no MIME type) and the accepted extensions.
std::shared_ptr<const BaseUploadLimit> defaultLimit(FileType type,
                                                    std::initializer_list<const char*> fileTypes,
                                                    std::initializer_list<const char*> extensions,
                                                    BaseUploadLimit::Fields fields) {
  // fields is this function's own copy, so a type set by the caller is overwritten here.
  fields.type = type;
  for (const char* extension : fileTypes) {
    fields.acceptedFileTypes.push_back(
        std::make_shared<const BaseFileTypeInfo>(extension, std::vector<MagicBytesPtr>{}, 0, ""));
  }
  fields.acceptedFileExtensions.insert(extensions.begin(), extensions.end());
  return std::make_shared<const BaseUploadLimit>(std::move(fields));
}

}  // namespace

UploadLimitsManager::UploadLimitsManager(std::shared_ptr<UploadLimitsProvider> provider)
    : uploadLimitsProvider_(std::move(provider)) {}

const std::shared_ptr<const BaseUploadLimit>& UploadLimitsManager::defaultImageUploadLimit() {
  // The static is initialised on the first call, once even if threads race, and the returned
  // reference stays valid afterwards. The two lists differ: gif is an accepted extension but has
  // no file-type entry, and isAccepted() looks only at the extensions.
  static const auto limit = defaultLimit(FileType::image, {"jpg", "jpeg", "png", "heic"},
                                         {"jpg", "jpeg", "png", "gif", "heic"},
                                         {.maxPixels = 4000000000ULL, .maxSize = 524288000ULL});
  return limit;
}

const std::shared_ptr<const BaseUploadLimit>& UploadLimitsManager::defaultVideoUploadLimit() {
  static const auto limit = [] {
    // Named so that one list can serve as both file types and extensions; defaultLimit() copies
    // the texts before the list goes out of scope.
    const std::initializer_list<const char*> types{"3g2",  "3gp", "3gp2", "3gpp", "avi",
                                                   "h264", "m4a", "m4v",  "mp4",  "mpeg",
                                                   "mov",  "mts", "qt"};
    return defaultLimit(
        FileType::video, types, types,
        {.maxDuration = 1320, .maxSize = 3221225472ULL, .minHeight = 240, .minWidth = 320});
  }();
  return limit;
}

const std::shared_ptr<const BaseUploadLimits>& UploadLimitsManager::defaultUploadLimits() {
  static const auto limits = [] {
    const auto& image = defaultImageUploadLimit();
    const auto& video = defaultVideoUploadLimit();
    std::set<std::string> extensions = image->acceptedFileExtensions();
    // merge() takes the entries out of a temporary set returned by value, so the video limit keeps
    // its own. The 5 image and 13 video extensions do not overlap and give 18.
    extensions.merge(video->acceptedFileExtensions());
    return std::make_shared<const BaseUploadLimits>(std::vector<UploadLimitPtr>{image, video},
                                                    std::move(extensions), image, nullptr, nullptr,
                                                    video, "default");
  }();
  return limits;
}

bool UploadLimitsManager::isAccepted(FileType type, std::string_view fileExtension,
                                     const std::optional<std::string>& username) {
  // Makes " JPG\t" into "jpg". Only spaces and tabs are trimmed, so a leading dot would stay and
  // match none of the defaults. A limit's set has to hold lower-case extensions to match.
  const std::string extension =
      OrvantaPlatform::asciiLowercased(OrvantaPlatform::trimmedSpacesAndTabs(fileExtension));
  // Without a user name the provider is not asked at all and the defaults decide.
  if (username && uploadLimitsProvider_) {
    const std::string name(OrvantaPlatform::trimmedSpacesAndTabs(*username));
    if (UploadLimitsPtr limits = uploadLimitsProvider_->getUploadLimitsSync(name)) {
      if (UploadLimitPtr limit = uploadLimit(*limits, type)) {
        // The user's limit is final once found: if it lists only jpg, heic is refused although the
        // defaults accept it. Only missing limits, or a missing limit for this category, lead on
        // to the fallback.
        return limit->acceptedFileExtensions().contains(extension);
      }
    }
  }
  // Null for raw and sidecar, which have no default, so these are refused here.
  UploadLimitPtr fallback = uploadLimit(*defaultUploadLimits(), type);
  return fallback && fallback->acceptedFileExtensions().contains(extension);
}

std::optional<FileType> UploadLimitsManager::getAcceptedFileType(
    const OrvantaPlatform::URL& fileURL, const std::optional<std::string>& username) {
  const std::string extension = fileURL.pathExtension();
  // The order settles ties: an extension accepted as both image and raw is reported as image. The
  // checks are virtual, so an override also changes this result. An extension that none accepts
  // costs up to four synchronous provider calls.
  if (isAcceptedImageFileType(extension, username)) return FileType::image;
  if (isAcceptedRawFileType(extension, username)) return FileType::raw;
  if (isAcceptedSidecarFileType(extension, username)) return FileType::sidecar;
  if (isAcceptedVideoFileType(extension, username)) return FileType::video;
  return std::nullopt;
}

bool UploadLimitsManager::isAcceptedImageFileType(std::string_view fileExtension,
                                                  const std::optional<std::string>& username) {
  return isAccepted(FileType::image, fileExtension, username);
}

bool UploadLimitsManager::isAcceptedRawFileType(std::string_view fileExtension,
                                                const std::optional<std::string>& username) {
  return isAccepted(FileType::raw, fileExtension, username);
}

bool UploadLimitsManager::isAcceptedSidecarFileType(std::string_view fileExtension,
                                                    const std::optional<std::string>& username) {
  return isAccepted(FileType::sidecar, fileExtension, username);
}

bool UploadLimitsManager::isAcceptedVideoFileType(std::string_view fileExtension,
                                                  const std::optional<std::string>& username) {
  return isAccepted(FileType::video, fileExtension, username);
}

void UploadLimitsManager::getUploadLimits(const std::string& username, Handler handler) {
  if (uploadLimitsProvider_) {
    uploadLimitsProvider_->getUploadLimits(username, std::move(handler));
  } else if (handler) {
    // With no provider the handler still gets its answer, before this call returns and on the
    // caller's thread.
    handler(nullptr);
  }
}

UploadLimitsPtr UploadLimitsManager::getUploadLimitsSync(const std::string& username) {
  return uploadLimitsProvider_ ? uploadLimitsProvider_->getUploadLimitsSync(username) : nullptr;
}

void UploadLimitsManager::refresh() {
  if (uploadLimitsProvider_) uploadLimitsProvider_->refresh();
}

}  // namespace OrvantaModel
