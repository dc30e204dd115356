/*
 * Develops a camera raw file held in memory into an 8-bit bitmap. LibRaw's steps must run in this
 * order: open, unpack, process, then make the image, with the size checked between opening and
 * unpacking. The stage that fails picks the error: data that cannot be opened is unknownFormat,
 * while later failures of LibRaw count as corrupt.
 */
#include "orvanta/platform/image/RawDecoder.h"

#include <libraw.h>

#include <memory>

namespace OrvantaPlatform {

Result<Bitmap> RawDecoder::decode(const Data& bytes) {
  if (bytes.empty()) return ImageError::make(ImageError::unknownFormat, "The data is empty.");
  // The flags turn off LibRaw's default callbacks, which print to stderr; failures are taken from
  // the return codes instead.
  auto raw = std::make_unique<LibRaw>(LIBRAW_OPIONS_NO_MEMERR_CALLBACK |
                                      LIBRAW_OPIONS_NO_DATAERR_CALLBACK);
  raw->imgdata.params.output_bps = 8;
  raw->imgdata.params.output_color = 1;  // sRGB
  raw->imgdata.params.use_camera_wb = 1;
  // LibRaw reads the buffer only; its interface is not const.
  if (raw->open_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size()) != LIBRAW_SUCCESS)
    return ImageError::make(ImageError::unknownFormat, "The data is no image this system knows.");
  const auto& sizes = raw->imgdata.sizes;
  // Both the full sensor area and the visible area are tested, since unpacking works on the first
  // and processing on the second.
  if (static_cast<std::uint64_t>(sizes.raw_width) * sizes.raw_height > ImageError::kMaxPixels ||
      static_cast<std::uint64_t>(sizes.width) * sizes.height > ImageError::kMaxPixels)
    return ImageError::make(ImageError::tooLarge, "The raw image has too many pixels.");
  if (int rc = raw->unpack(); rc != LIBRAW_SUCCESS)
    return ImageError::make(ImageError::corrupt,
                            std::string("The raw data is not readable: ") + libraw_strerror(rc));
  if (int rc = raw->dcraw_process(); rc != LIBRAW_SUCCESS)
    return ImageError::make(ImageError::corrupt,
                            std::string("The raw data is not readable: ") + libraw_strerror(rc));
  int rc = LIBRAW_SUCCESS;
  // The image is a separate allocation that must be released with dcraw_clear_mem, which the
  // deleter does on every return.
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> image(
      raw->dcraw_make_mem_image(&rc), LibRaw::dcraw_clear_mem);
  if (!image || rc != LIBRAW_SUCCESS || image->type != LIBRAW_IMAGE_BITMAP || image->bits != 8 ||
      (image->colors != 1 && image->colors != 3))
    return ImageError::make(ImageError::corrupt, "The raw image could not be developed.");
  Bitmap out;
  // Taken from the developed image, not from sizes, because LibRaw may have rotated it and so
  // swapped width and height.
  out.width = image->width;
  out.height = image->height;
  out.colorModel = image->colors == 1 ? ColorModel::Gray : ColorModel::RGB;
  // Confirms tightly packed rows before the copy: 100 by 50 in RGB must be exactly 15000 bytes.
  if (image->data_size != out.rowBytes() * out.height)
    return ImageError::make(ImageError::corrupt, "The raw image has an unexpected layout.");
  out.pixels.assign(image->data, image->data + image->data_size);
  return out;
}

}  // namespace OrvantaPlatform
