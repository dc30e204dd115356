#pragma once

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/image/Bitmap.h"

namespace OrvantaPlatform {

// Decodes by content, not by name: JPEG, PNG, or a camera raw file.
class ImageCodec {
 public:
  ImageCodec() = delete;
  static Result<Bitmap> decode(const Data& bytes);
};

}  // namespace OrvantaPlatform
