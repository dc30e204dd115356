#pragma once

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/image/Bitmap.h"

namespace OrvantaPlatform {

// PNG through libpng, whose errors end the call with an ImageError instead
// of ending the process.
class PngCodec {
 public:
  PngCodec() = delete;

  static bool looksLikePng(const Data& bytes);
  // Gray or RGB at 8 bits: palettes are expanded, 16-bit samples cut to 8,
  // and transparency is composited onto black (JPEG has no alpha). The ICC
  // profile is kept.
  static Result<Bitmap> decode(const Data& bytes);
  // Gray or RGB, with the ICC profile when there is one.
  static Result<Data> encode(const Bitmap& bitmap);
};

}  // namespace OrvantaPlatform
