#pragma once

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/image/Bitmap.h"

namespace OrvantaPlatform {

// Camera raw files through LibRaw: demosaiced with the camera's white
// balance into 8-bit sRGB (untagged).
class RawDecoder {
 public:
  RawDecoder() = delete;

  // unknownFormat when LibRaw does not know the data.
  static Result<Bitmap> decode(const Data& bytes);
};

}  // namespace OrvantaPlatform
