/*
 * Picks a decoder from the leading bytes: JPEG and PNG have signatures to test, and whatever
 * matches neither goes to the raw decoder, which reports unknownFormat if it cannot open the data.
 */
#include "orvanta/platform/image/ImageCodec.h"

#include "orvanta/platform/image/JpegCodec.h"
#include "orvanta/platform/image/PngCodec.h"
#include "orvanta/platform/image/RawDecoder.h"

namespace OrvantaPlatform {

Result<Bitmap> ImageCodec::decode(const Data& bytes) {
  if (JpegCodec::looksLikeJpeg(bytes)) return JpegCodec::decode(bytes);
  if (PngCodec::looksLikePng(bytes)) return PngCodec::decode(bytes);
  return RawDecoder::decode(bytes);
}

}  // namespace OrvantaPlatform
