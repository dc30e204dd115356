/*
 * Picks the getter that matches a file category and passes its result on, null included.
 */
#include "orvanta/model/UploadLimits.h"

namespace OrvantaModel {

UploadLimitPtr uploadLimit(const UploadLimits& limits, FileType type) {
  switch (type) {
    case FileType::image:
      return limits.imageUploadLimit();
    case FileType::raw:
      return limits.rawUploadLimit();
    case FileType::sidecar:
      return limits.sidecarUploadLimit();
    case FileType::video:
      return limits.videoUploadLimit();
  }
  // Reached only by a value that is none of the four enumerators.
  return nullptr;
}

}  // namespace OrvantaModel
