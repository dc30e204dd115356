/*
 * Checks image decoding and encoding through small bitmaps built in memory. Decoding of good input
 * is fed by pngOf, so a fault shared by PngCodec's reader and writer cannot hide itself. Bad input
 * is made by cutting or patching the codecs' own output, and each case must give its own error
 * code in the ImageError domain. The encoders are then given bitmaps or settings they have to
 * refuse.
 */
#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orvanta/platform/image/ImageCodec.h"
#include "orvanta/platform/image/JpegCodec.h"
#include "orvanta/platform/image/PngCodec.h"

namespace OrvantaPlatform {
namespace {

// A PNG written by libpng's own simplified writer, independent of PngCodec.
Data pngOf(std::uint32_t width, std::uint32_t height, png_uint_32 format,
           const std::vector<std::uint16_t>& samples) {
  // The simplified API needs a zeroed structure with the version set before any call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  // Samples arrive as 16-bit numbers for either depth. For 8-bit formats each is narrowed to a
  // byte, so the values must lie within 0 to 255.
  std::vector<std::uint8_t> bytes8(samples.begin(), samples.end());
  // The linear flag marks libpng's 16-bit formats, which can use the samples as they are.
  const void* buffer = (format & PNG_FORMAT_FLAG_LINEAR) ? static_cast<const void*>(samples.data())
                                                         : static_cast<const void*>(bytes8.data());
  png_alloc_size_t size = 0;
  // With no output buffer the call only reports the size needed; the second call writes. The row
  // stride of 0 means tightly packed rows.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, buffer, 0, nullptr));
  Data out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, buffer, 0, nullptr));
  // The second call sets size to the bytes really written, so the result is cut to that.
  out.resize(size);
  return out;
}

TEST(ImageCodecTest, PNGTransparencyIsCompositedOntoBlack) {
  struct Row {
    const char* name;
    png_uint_32 format;
    std::vector<std::uint16_t> samples;
    ColorModel model;
    Data expected;
  };
  // Each colour becomes sample * alpha / 255, and the alpha channel is dropped. With alpha 128,
  // 200 gives 100, 100 gives 50 and 50 gives 25; gray 200 with alpha 64 gives 50. Alpha 0 gives
  // black whatever the colour. Twelve RGBA samples thus become nine bytes, while the row without
  // alpha comes through unchanged.
  const Row rows[] = {
      {"RGBA",
       PNG_FORMAT_RGBA,
       {255, 0, 0, 255, 200, 100, 50, 128, 0, 255, 0, 0},
       ColorModel::RGB,
       {255, 0, 0, 100, 50, 25, 0, 0, 0}},
      {"gray and alpha",
       PNG_FORMAT_GA,
       {200, 255, 200, 64, 200, 0},
       ColorModel::Gray,
       {200, 50, 0}},
      {"RGB",
       PNG_FORMAT_RGB,
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       ColorModel::RGB,
       {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto bitmap = ImageCodec::decode(pngOf(3, 1, row.format, row.samples));
    ASSERT_TRUE(bitmap.ok()) << bitmap.error()->debugDescription();
    EXPECT_EQ(bitmap->width, 3u);
    EXPECT_EQ(bitmap->height, 1u);
    EXPECT_EQ(bitmap->colorModel, row.model);
    EXPECT_EQ(bitmap->pixels, row.expected);
  }
}

TEST(ImageCodecTest, FailuresAreErrorsOfTheirKind) {
  const Data jpeg = JpegCodec::encode(Bitmap{4, 4, ColorModel::Gray, {}, Data(16, 90)}, 90).value();
  // A PNG whose header claims 20000 by 20000 pixels, with the header's CRC mended.
  Data huge = PngCodec::encode(Bitmap{4, 4, ColorModel::Gray, {}, Data(16, 90)}).value();
  // Eight signature bytes, a four-byte length and a four-byte type put the width at offset 16 and
  // the height at 20. Their upper two bytes are already zero for a size of 4, so writing 0x4E20
  // below them gives 20000.
  for (std::size_t at : {16u, 20u}) {  // IHDR width and height, big-endian
    huge[at + 2] = 0x4E;
    huge[at + 3] = 0x20;
  }
  // The checksum covers the type and the 13 header bytes, 17 in total from offset 12, and is
  // stored big-endian at offset 29. With the old checksum the header could be refused as corrupt
  // before its size is judged.
  const auto crc = static_cast<std::uint32_t>(crc32(0, huge.data() + 12, 17));
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  struct Row {
    const char* name;
    Data bytes;
    long code;
  };
  // The cut JPEG and the bare PNG signature still begin like their formats, so they must be
  // reported as corrupt. Text and empty input match no format and give unknownFormat.
  const Row rows[] = {
      {"text", Data{'h', 'e', 'l', 'l', 'o'}, ImageError::unknownFormat},
      {"empty", Data{}, ImageError::unknownFormat},
      {"cut JPEG", Data(jpeg.begin(), jpeg.begin() + 40), ImageError::corrupt},
      {"PNG signature alone", Data{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
       ImageError::corrupt},
      {"PNG past the pixel cap", huge, ImageError::tooLarge},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto bitmap = ImageCodec::decode(row.bytes);
    ASSERT_FALSE(bitmap.ok());
    EXPECT_EQ(bitmap.error()->domain, ImageError::kDomain);
    EXPECT_EQ(bitmap.error()->code, row.code);
  }
  // Bitmaps whose pixels do not match their size are not written.
  const Bitmap inconsistent{4, 4, ColorModel::RGB, {}, Data(10, 0)};
  EXPECT_FALSE(JpegCodec::encode(inconsistent, 90).ok());
  EXPECT_FALSE(PngCodec::encode(inconsistent).ok());
  // Four bytes are right for one CMYK pixel, so the refusal is due to the colour model, which PNG
  // cannot store.
  EXPECT_FALSE(PngCodec::encode(Bitmap{1, 1, ColorModel::CMYK, {}, Data(4, 0)}).ok());
  // The bitmap is consistent here; the quality of 0 is what gets refused.
  EXPECT_FALSE(JpegCodec::encode(Bitmap{1, 1, ColorModel::Gray, {}, Data(1, 0)}, 0).ok());
}

}  // namespace
}  // namespace OrvantaPlatform
