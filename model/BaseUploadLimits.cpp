/*
 * Holds the two longer constructors of the upload-limit values, which move their by-value
 * arguments into the members and check nothing.
 */
#include "orvanta/model/BaseUploadLimits.h"

#include <utility>

namespace OrvantaModel {

BaseFileTypeInfo::BaseFileTypeInfo(std::string fileExtension, std::vector<MagicBytesPtr> magicBytes,
                                   std::uint64_t magicBytesOffset, std::string mimeType)
    : fileExtension_(std::move(fileExtension)),
      magicBytes_(std::move(magicBytes)),
      magicBytesOffset_(magicBytesOffset),
      mimeType_(std::move(mimeType)) {}

// The four single limits share one type, so two swapped arguments still compile; keep the order
// image, raw, sidecar, video. Nothing checks that they also occur in allUploadLimits, or that
// allAcceptedFileExtensions matches the extensions the limits list; the caller has to pass
// consistent data.
BaseUploadLimits::BaseUploadLimits(std::vector<UploadLimitPtr> allUploadLimits,
                                   std::set<std::string> allAcceptedFileExtensions,
                                   UploadLimitPtr imageUploadLimit, UploadLimitPtr rawUploadLimit,
                                   UploadLimitPtr sidecarUploadLimit,
                                   UploadLimitPtr videoUploadLimit, std::string uri)
    : allUploadLimits_(std::move(allUploadLimits)),
      allAcceptedFileExtensions_(std::move(allAcceptedFileExtensions)),
      imageUploadLimit_(std::move(imageUploadLimit)),
      rawUploadLimit_(std::move(rawUploadLimit)),
      sidecarUploadLimit_(std::move(sidecarUploadLimit)),
      videoUploadLimit_(std::move(videoUploadLimit)),
      uri_(std::move(uri)) {}

}  // namespace OrvantaModel
