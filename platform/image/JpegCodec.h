#pragma once

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/image/Bitmap.h"

namespace OrvantaPlatform {

// JPEG through libjpeg-turbo. Its errors, and its warnings about corrupt
// data, end the call with an ImageError instead of ending the process.
class JpegCodec {
 public:
  JpegCodec() = delete;

  static bool looksLikeJpeg(const Data& bytes);
  // Gray, RGB (from YCbCr or RGB) or CMYK (from CMYK or YCCK, as stored).
  static Result<Bitmap> decode(const Data& bytes);
  // quality 1 to 100; at 100 the colour is not subsampled. The ICC profile,
  // when there is one, goes along.
  static Result<Data> encode(const Bitmap& bitmap, int quality);
};

}  // namespace OrvantaPlatform
