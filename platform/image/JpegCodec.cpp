/*
 * Decodes and encodes JPEG in memory, turning libjpeg's callback-style errors into returned
 * ImageErrors. Each public call installs the failure handlers, sets the jump point, creates the
 * libjpeg object and then runs readJpeg or writeJpeg. A failure inside libjpeg formats its message
 * and jumps back to the public call, which destroys the object and returns the error. The handlers
 * are set up outside the class so that other code driving libjpeg can share them.
 */
#include "orvanta/platform/image/JpegCodec.h"

#include "orvanta/platform/image/JpegFailure.h"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
// clang-format on

#include <string>

namespace OrvantaPlatform {

namespace {

[[noreturn]] void failJpeg(j_common_ptr info, bool warning) {
  // The cast works because manager is the first member of JpegFailure, so a pointer to it is also
  // a pointer to the whole struct. Keep it first.
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->message);
  failure->warning = warning;
  std::longjmp(failure->jump, 1);
}

[[noreturn]] void onError(j_common_ptr info) {
  failJpeg(info, false);
}

void onMessage(j_common_ptr info, int level) {
  // libjpeg passes -1 for a warning about corrupt data and 0 or more for trace messages, so
  // damaged data ends the call here while traces return quietly.
  if (level < 0) failJpeg(info, true);
}

}  // namespace

jpeg_error_mgr* installJpegFailure(JpegFailure& failure) {
  // Fills in every handler, so the two replacements must come after it.
  jpeg_std_error(&failure.manager);
  failure.manager.error_exit = onError;
  failure.manager.emit_message = onMessage;
  failure.message[0] = '\0';
  failure.warning = false;
  return &failure.manager;
}

namespace {

// The steps between setjmp and the end: no object with a destructor lives
// in these frames, so a jump out of them skips none.
ErrorPtr readJpeg(jpeg_decompress_struct& source, const Data& bytes, Bitmap& out) {
  jpeg_mem_src(&source, bytes.data(), static_cast<unsigned long>(bytes.size()));
  // libjpeg discards APP2 markers, which carry the ICC profile, unless told to keep them before
  // the header is read. 0xFFFF keeps each marker at full length.
  jpeg_save_markers(&source, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&source, TRUE);
  // Checked before decompression starts and the pixels are allocated: 20000 by 10000 is exactly
  // the limit and passes, 20000 by 10001 is refused.
  if (static_cast<std::uint64_t>(source.image_width) * source.image_height > ImageError::kMaxPixels)
    return ImageError::make(ImageError::tooLarge, "The JPEG image has too many pixels.");
  // libjpeg can turn YCCK into CMYK but has no conversion from CMYK to RGB, so four-component
  // images stay CMYK.
  switch (source.jpeg_color_space) {
    case JCS_GRAYSCALE:
      source.out_color_space = JCS_GRAYSCALE;
      out.colorModel = ColorModel::Gray;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      source.out_color_space = JCS_CMYK;
      out.colorModel = ColorModel::CMYK;
      break;
    default:
      source.out_color_space = JCS_RGB;
      out.colorModel = ColorModel::RGB;
      break;
  }
  JOCTET* icc = nullptr;
  unsigned int iccLength = 0;
  // Without a complete profile this returns false and iccProfile stays empty. The buffer comes
  // from malloc and belongs to the caller.
  if (jpeg_read_icc_profile(&source, &icc, &iccLength)) {
    out.iccProfile.assign(icc, icc + iccLength);
    std::free(icc);
  }
  jpeg_start_decompress(&source);
  out.width = source.output_width;
  out.height = source.output_height;
  out.pixels.resize(out.rowBytes() * out.height);
  // jpeg_read_scanlines advances output_scanline itself, so it serves as the row index. For an RGB
  // image 100 pixels wide, row 2 starts at byte 600.
  while (source.output_scanline < source.output_height) {
    JSAMPROW row = out.pixels.data() + out.rowBytes() * source.output_scanline;
    jpeg_read_scanlines(&source, &row, 1);
  }
  jpeg_finish_decompress(&source);
  return nullptr;
}

void writeJpeg(jpeg_compress_struct& target, const Bitmap& bitmap, int quality,
               unsigned char** buffer, unsigned long* size) {
  jpeg_mem_dest(&target, buffer, size);
  target.image_width = bitmap.width;
  target.image_height = bitmap.height;
  target.input_components = static_cast<int>(bitmap.components());
  target.in_color_space = bitmap.colorModel == ColorModel::Gray  ? JCS_GRAYSCALE
                          : bitmap.colorModel == ColorModel::RGB ? JCS_RGB
                                                                 : JCS_CMYK;
  jpeg_set_defaults(&target);
  jpeg_set_quality(&target, quality, TRUE);
  // The defaults halve the colour resolution in both directions by giving component 0, the luma,
  // factors of 2. Setting these to 1 puts it level with the chroma components. It must follow
  // jpeg_set_defaults, which would overwrite it.
  if (quality >= 100 && bitmap.colorModel == ColorModel::RGB) {
    target.comp_info[0].h_samp_factor = 1;
    target.comp_info[0].v_samp_factor = 1;
  }
  jpeg_start_compress(&target, TRUE);
  // libjpeg accepts extra markers only after jpeg_start_compress and before the first scanline.
  if (!bitmap.iccProfile.empty())
    jpeg_write_icc_profile(&target, bitmap.iccProfile.data(),
                           static_cast<unsigned int>(bitmap.iccProfile.size()));
  while (target.next_scanline < target.image_height) {
    // libjpeg's row type is not const, but it only reads the rows it is given.
    auto row =
        const_cast<JSAMPROW>(bitmap.pixels.data() + bitmap.rowBytes() * target.next_scanline);
    jpeg_write_scanlines(&target, &row, 1);
  }
  jpeg_finish_compress(&target);
}

}  // namespace

bool JpegCodec::looksLikeJpeg(const Data& bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

Result<Bitmap> JpegCodec::decode(const Data& bytes) {
  Bitmap out;
  ErrorPtr refused;
  jpeg_decompress_struct source{};
  JpegFailure failure{};
  source.err = installJpegFailure(failure);
  // Set before the object is created, since creation can already fail. The objects with
  // destructors are declared above this point, so they outlive a jump and are released by the
  // normal return.
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&source);
    return ImageError::make(ImageError::corrupt,
                            std::string("The JPEG data is not readable: ") + failure.message);
  }
  jpeg_create_decompress(&source);
  refused = readJpeg(source, bytes, out);
  jpeg_destroy_decompress(&source);
  if (refused) return refused;
  return out;
}

Result<Data> JpegCodec::encode(const Bitmap& bitmap, int quality) {
  // The exact size match keeps the row pointers in writeJpeg within the pixel buffer.
  if (bitmap.width == 0 || bitmap.height == 0 ||
      bitmap.pixels.size() != bitmap.rowBytes() * bitmap.height || quality < 1 || quality > 100)
    return ImageError::make(ImageError::encodingFailed, "The image cannot be written as JPEG.");
  // Kept in memory that the jump leaves intact: libjpeg sets them through
  // their addresses.
  struct Output {
    // Starting from null makes libjpeg allocate the buffer with malloc and enlarge it as needed;
    // both exits below free it, and freeing null is harmless.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
  } output;
  jpeg_compress_struct target{};
  JpegFailure failure{};
  target.err = installJpegFailure(failure);
  if (setjmp(failure.jump)) {
    jpeg_destroy_compress(&target);
    std::free(output.buffer);
    return ImageError::make(ImageError::encodingFailed,
                            std::string("The JPEG data could not be written: ") + failure.message);
  }
  jpeg_create_compress(&target);
  writeJpeg(target, bitmap, quality, &output.buffer, &output.size);
  jpeg_destroy_compress(&target);
  Data data(output.buffer, output.buffer + output.size);
  std::free(output.buffer);
  return data;
}

}  // namespace OrvantaPlatform
