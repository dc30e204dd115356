/*
 * Decodes and encodes PNG in memory through libpng, with callbacks that read from and append to
 * Data. Each public call creates the libpng structs, sets the jump point and runs readPng or
 * writePng; an error is copied into a PngFailure and jumps back, where the structs are destroyed
 * and an ImageError is returned. Row tables and pixel buffers belong to the public call, so they
 * outlive the jump. Decoding has libpng normalise the samples to 8 bits first, then removes alpha
 * if there is any.
 */
#include "orvanta/platform/image/PngCodec.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace OrvantaPlatform {

namespace {

struct PngFailure {
  char message[256] = {};
};

[[noreturn]] void onError(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  // Copied into the caller's struct before the jump, cut to 255 characters if longer, because the
  // caller builds its error text after destroying the libpng structs.
  std::snprintf(failure->message, sizeof failure->message, "%s", message ? message : "");
  png_longjmp(png, 1);
}

// Ignored, so an image libpng only warns about is still decoded.
void onWarning(png_structp, png_const_charp) {}

struct MemoryReader {
  const Data* bytes;
  std::size_t offset;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // The subtraction cannot wrap: offset starts at 0 and grows only by lengths that passed this
  // test. With 10 bytes and offset 8, a request for 2 succeeds and one for 3 jumps out through
  // png_error.
  if (length > reader->bytes->size() - reader->offset) png_error(png, "unexpected end of data");
  std::memcpy(out, reader->bytes->data() + reader->offset, length);
  reader->offset += length;
}

void writeToMemory(png_structp png, png_bytep in, png_size_t length) {
  auto* out = static_cast<Data*>(png_get_io_ptr(png));
  out->insert(out->end(), in, in + length);
}

// The output is already in memory, but libpng needs a flush callback beside a custom writer, or it
// may fall back to its own, which expects a FILE.
void flushNothing(png_structp) {}

// The steps between setjmp and the end; the objects they fill live in the
// caller, so a jump out of these frames skips no destructor.
ErrorPtr readPng(png_structp png, png_infop info, MemoryReader& reader, Bitmap& out,
                 std::vector<png_bytep>& rows, Data& withAlpha) {
  png_set_read_fn(png, &reader, readFromMemory);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, type = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &type, nullptr, nullptr, nullptr);
  // Checked from the header alone, before any row buffer is sized. Widening to 64 bits keeps the
  // product of two 32-bit sizes from wrapping.
  if (static_cast<std::uint64_t>(width) * height > ImageError::kMaxPixels)
    return ImageError::make(ImageError::tooLarge, "The PNG image has too many pixels.");
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileLength = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profileLength) && profile)
    out.iccProfile.assign(profile, profile + profileLength);

  // These calls only request conversions; png_read_update_info applies them to the image
  // description, so they must come before it. A transparent colour or palette entry becomes a real
  // alpha channel, which the later composite step then removes.
  png_set_strip_16(png);
  png_set_packing(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  // Read after the update, so it counts the converted channels: 1 is gray, 2 gray with alpha, 3
  // RGB and 4 RGB with alpha. A palette image with transparency arrives here as 4.
  const int channels = png_get_channels(png, info);
  const bool alpha = channels == 2 || channels == 4;
  out.width = width;
  out.height = height;
  out.colorModel = channels <= 2 ? ColorModel::Gray : ColorModel::RGB;
  const std::size_t stride = png_get_rowbytes(png, info);
  // rowBytes divided by components is the width, so this demands exactly one byte per channel. The
  // buffer sizes and the composite indices below rely on it.
  if (stride != (out.rowBytes() / out.components()) * static_cast<std::size_t>(channels))
    return ImageError::make(ImageError::corrupt, "The PNG data has an unexpected layout.");
  // Without alpha the rows land directly in the result; with alpha they go to a scratch buffer
  // that still holds the extra channel.
  Data& target = alpha ? withAlpha : out.pixels;
  target.resize(stride * height);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = target.data() + stride * y;
  // Reads every pass of an interlaced image into the same rows, which is why the whole row table
  // is needed at once.
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  if (alpha) {
    // Composite onto black: each colour sample times its alpha.
    const std::size_t colours = out.components();
    out.pixels.resize(out.rowBytes() * height);
    const std::size_t count = static_cast<std::size_t>(width) * height;
    for (std::size_t i = 0; i < count; ++i) {
      // Alpha is the last sample of each pixel. Adding 127 rounds to nearest: a sample of 200 at
      // alpha 128 gives (25600 + 127) / 255 = 100, and at alpha 255 a sample keeps its value.
      const unsigned a = withAlpha[i * (colours + 1) + colours];
      for (std::size_t c = 0; c < colours; ++c)
        out.pixels[i * colours + c] =
            static_cast<std::uint8_t>((withAlpha[i * (colours + 1) + c] * a + 127) / 255);
    }
  }
  return nullptr;
}

void writePng(png_structp png, png_infop info, const Bitmap& bitmap, Data& out,
              std::vector<png_bytep>& rows) {
  png_set_write_fn(png, &out, writeToMemory, flushNothing);
  png_set_IHDR(png, info, bitmap.width, bitmap.height, 8,
               bitmap.colorModel == ColorModel::Gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!bitmap.iccProfile.empty())
    png_set_iCCP(png, info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, bitmap.iccProfile.data(),
                 static_cast<png_uint_32>(bitmap.iccProfile.size()));
  // libpng keeps pointers to these rows rather than copies, so the table and the bitmap must last
  // until png_write_png returns.
  rows.resize(bitmap.height);
  for (std::uint32_t y = 0; y < bitmap.height; ++y)
    rows[y] = const_cast<png_bytep>(bitmap.pixels.data() + bitmap.rowBytes() * y);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
}

}  // namespace

bool PngCodec::looksLikePng(const Data& bytes) {
  // The size test comes first because png_sig_cmp reads all 8 bytes.
  return bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0;
}

Result<Bitmap> PngCodec::decode(const Data& bytes) {
  Bitmap out;
  std::vector<png_bytep> rows;
  Data withAlpha;
  ErrorPtr refused;
  MemoryReader reader{&bytes, 0};
  PngFailure failure;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, onError, onWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // Covers failure of either struct: when only the info struct is missing, the reader is still
  // released.
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return ImageError::make(ImageError::corrupt, "The PNG reader could not be made.");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return ImageError::make(ImageError::corrupt,
                            std::string("The PNG data is not readable: ") + failure.message);
  }
  refused = readPng(png, info, reader, out, rows, withAlpha);
  png_destroy_read_struct(&png, &info, nullptr);
  if (refused) return refused;
  return out;
}

Result<Data> PngCodec::encode(const Bitmap& bitmap) {
  // PNG has no CMYK colour type. The size match keeps the row pointers in writePng inside the
  // pixel buffer.
  if (bitmap.colorModel == ColorModel::CMYK || bitmap.width == 0 || bitmap.height == 0 ||
      bitmap.pixels.size() != bitmap.rowBytes() * bitmap.height)
    return ImageError::make(ImageError::encodingFailed, "The image cannot be written as PNG.");
  Data out;
  std::vector<png_bytep> rows;
  PngFailure failure;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, onError, onWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return ImageError::make(ImageError::encodingFailed, "The PNG writer could not be made.");
  }
  // On a jump, out may hold part of a file; it is dropped and only the error is returned.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return ImageError::make(ImageError::encodingFailed,
                            std::string("The PNG data could not be written: ") + failure.message);
  }
  writePng(png, info, bitmap, out, rows);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace OrvantaPlatform
