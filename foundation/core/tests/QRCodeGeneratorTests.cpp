/*
 * Checks generated QR codes twice over: pixel by pixel for size, colour and quiet zone, and by
 * encoding them to PNG and reading the text back with the zbarimg tool. A second test covers input
 * that must give no image. The round trip needs zbarimg installed and fails at once without it.
 */
#include "orvanta/foundation/core/QRCodeGenerator.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "orvanta/foundation/core/tests/ImageTestSupport.h"
#include "orvanta/platform/image/PngCodec.h"
#include "orvanta/testing/TestSupport.h"

namespace OrvantaCore {
namespace {

using namespace OrvantaCore::testing;

TEST(QRCodeGeneratorTest, ThePNGDecodesBackAndEachModuleIsTenPixels) {
  ASSERT_TRUE(toolExists("zbarimg")) << "scripts/install-deps.sh installs zbar-tools";
  OrvantaTesting::TempDir dir;
  // Symbol widths by the byte-mode capacity of level M: 14 bytes fit
  // version 1 (21 modules), 26 version 2 (25), 42 version 3 (29).
  struct Row {
    std::string text;
    int symbolModules;
  };
  // The rows of 14 and 15 bytes sit on either side of the version 1 limit. The address is exactly
  // 42 bytes and fills version 3; the last row has 38.
  const Row rows[] = {
      {"HELLO", 21},
      {std::string(14, 'a'), 21},
      {std::string(15, 'a'), 25},
      {"https://orvanta.com/app/settings?x=1&y=two", 29},
      {"Mixed case, digits 123 and symbols !#%", 29},
  };
  QRCodeGenerator generator;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto image = generator.generateQRCode(row.text);
    ASSERT_TRUE(image.has_value());
    // The quiet zone adds 4 modules on each side: 21 + 8 = 29 modules, so 290 pixels.
    const int modules = row.symbolModules + 8;  // with the quiet zone
    EXPECT_EQ(image->width, 10u * modules);
    EXPECT_EQ(image->height, image->width);
    // Each module is one 10 × 10 block of black or white, and the quiet zone is white.
    ASSERT_EQ(image->pixels.size(), std::size_t(image->width) * image->height);
    // Counted instead of checked one by one, so a bad image gives one failure and not one for each
    // of 84100 pixels.
    std::size_t stray = 0;
    for (std::uint32_t y = 0; y < image->height; ++y)
      for (std::uint32_t x = 0; x < image->width; ++x) {
        const auto at = [&](std::uint32_t px, std::uint32_t py) {
          return image->pixels[std::size_t(py) * image->width + px];
        };
        const std::uint8_t pixel = at(x, y);
        // Dividing by 10 turns a pixel into its module index. With 29 modules, indexes 0 to 3 and
        // 25 to 28 are quiet.
        const bool quiet = x / 10 < 4 || y / 10 < 4 || x / 10 >= unsigned(modules) - 4 ||
                           y / 10 >= unsigned(modules) - 4;
        // Compares the pixel with the top left one of its block: x = 57 is checked against x = 50.
        if ((pixel != 0 && pixel != 255) || pixel != at(x / 10 * 10, y / 10 * 10) ||
            (quiet && pixel != 255))
          ++stray;
      }
    EXPECT_EQ(stray, 0u);
    auto png = OrvantaPlatform::PngCodec::encode(*image);
    ASSERT_TRUE(png.ok());
    writeBytes(dir / "code.png", png.value());
    ASSERT_TRUE(run("zbarimg --raw -q " + quoted(dir / "code.png") + " > " +
                    quoted(dir / "text.txt") + " 2>/dev/null"));
    std::ifstream in(dir / "text.txt");
    std::stringstream text;
    text << in.rdbuf();
    // zbarimg ends the decoded text with a newline, which is not part of the code.
    EXPECT_EQ(text.str(), row.text + "\n");
  }
}

TEST(QRCodeGeneratorTest, GivesNothingForTextOutsideASCIIOrEmpty) {
  QRCodeGenerator generator;
  // The first three hold bytes above 0x7F, the third as a lone byte that is not valid UTF-8.
  for (const char* text : {"caf\xc3\xa9", "\xe2\x82\xac 5", "ok\x80", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(generator.generateQRCode(text).has_value());
  }
  // Plain ASCII, but more than the 2953 bytes that the largest QR code can hold.
  EXPECT_FALSE(generator.generateQRCode(std::string(3000, 'a')).has_value());
}

}  // namespace
}  // namespace OrvantaCore
