/*
 * Tries the JPEG test, then the PNG test; data that passes neither goes to the raw decoder, whose
 * result is final.
 */
#include "platform/image/ImageCodec.h"

#include "platform/image/JpegCodec.h"
#include "platform/image/PngCodec.h"
#include "platform/image/RawDecoder.h"

namespace OrvantaPlatform {

Result<Bitmap> ImageCodec::decode(const Data& bytes) {
  if (JpegCodec::looksLikeJpeg(bytes)) return JpegCodec::decode(bytes);
  if (PngCodec::looksLikePng(bytes)) return PngCodec::decode(bytes);
  return RawDecoder::decode(bytes);
}

}  // namespace OrvantaPlatform
