/*
 * Checks ImageConverter::convertImage in its three forms: bytes to bytes, bytes with a completion,
 * and file to file. The fixture turns one gradient into a JPEG with a profile and a gray JPEG
 * through cjpeg, and into a PNG in memory; tests pass these, a raw file or damaged copies to the
 * converter. Where the content of a result matters, it is written to disk and read back by djpeg,
 * so size, colour and profile are judged outside the converter. The other cases pin what is
 * refused, which queue completions run on and in what order, and what a failure leaves on disk.
 */
#include "orvanta/foundation/core/ImageConverter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "orvanta/foundation/core/tests/ImageTestSupport.h"
#include "orvanta/platform/image/PngCodec.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/TestSupport.h"

namespace OrvantaCore {
namespace {

using namespace OrvantaCore::testing;
using OrvantaPlatform::Bitmap;
using OrvantaPlatform::ColorModel;
using OrvantaPlatform::UniformType;
using OrvantaPlatform::URL;
using OrvantaTesting::Collector;
using OrvantaTesting::SpecialFile;
using OrvantaTesting::TempDir;
using namespace std::chrono_literals;

// The sides differ, so a result with width and height swapped fails the size checks. At three
// bytes a pixel the gradient is 64 * 48 * 3 = 9216 bytes.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Sources made by independent encoders where there is one (cjpeg), and the
// converted output checked with an independent decoder (djpeg).
class ImageConverterTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies can rely on both JPEG
  // files. The PPM and the profile have to be on disk before cjpeg is started, since it reads them
  // by path.
  void SetUp() override {
    ASSERT_TRUE(toolExists("cjpeg") && toolExists("djpeg"))
        << "scripts/install-deps.sh installs them";
    rgb_ = gradientPixels(kWidth, kHeight, 128);
    writePPM(dir_ / "source.ppm", kWidth, kHeight, rgb_);
    writeBytes(dir_ / "rgb.icc", iccProfile("RGB "));
    ASSERT_TRUE(run("cjpeg -quality 90 -icc " + quoted(dir_ / "rgb.icc") + " " +
                    quoted(dir_ / "source.ppm") + " > " + quoted(dir_ / "tagged.jpg")));
    // Made without -icc and with one component, this is the source for which the converter has
    // neither a profile nor colour to carry over.
    ASSERT_TRUE(
        run("cjpeg -grayscale " + quoted(dir_ / "source.ppm") + " > " + quoted(dir_ / "gray.jpg")));
  }

  // What djpeg makes of a JPEG: its pixels and the ICC profile it carries.
  struct Decoded {
    Netpbm image;
    Data icc;
  };
  // Stores the JPEG as out.jpg, runs djpeg on it and collects both of its outputs. The result is
  // nullopt when djpeg exits with an error or its image cannot be read as a Netpbm file with a
  // maximum of 255. With -pnm a gray JPEG comes out as P5 and a colour one as P6, so the kind
  // shows how many components the converter wrote.
  std::optional<Decoded> decodeWithDjpeg(const Data& jpeg) {
    writeBytes(dir_ / "out.jpg", jpeg);
    // The file names are reused by each call within a test. Without this, the profile of a tagged
    // row could be taken for that of the untagged row after it.
    std::filesystem::remove(dir_ / "out.icc");
    if (!run("djpeg -pnm -icc " + quoted(dir_ / "out.icc") + " " + quoted(dir_ / "out.jpg") +
             " > " + quoted(dir_ / "out.pnm") + " 2>/dev/null"))
      return std::nullopt;
    auto image = readNetpbm(dir_ / "out.pnm");
    if (!image) return std::nullopt;
    // A profile file that is absent and one that is empty both end up as empty Data, which the
    // tests read as "no profile".
    return Decoded{
        *image, std::filesystem::exists(dir_ / "out.icc") ? fileBytes(dir_ / "out.icc") : Data{}};
  }

  // PNG is lossless, so the converter starts here from exactly the pixels in rgb_, while the JPEG
  // sources have already lost some detail.
  Data pngSource() {
    Bitmap bitmap;
    bitmap.width = kWidth;
    bitmap.height = kHeight;
    bitmap.colorModel = ColorModel::RGB;
    bitmap.pixels = rgb_;
    bitmap.iccProfile = iccProfile("RGB ");
    return OrvantaPlatform::PngCodec::encode(bitmap).value();
  }

  TempDir dir_;
  // The gradient behind the JPEG and PNG sources. The colour check compares decoded pixels with it
  // byte by byte.
  Data rgb_;
};

// Each row gives the Netpbm kind and the profile expected after conversion. Gray has to stay gray,
// and a source without a profile must not gain one on the way.
TEST_F(ImageConverterTest, ConvertsToAJPEGAnotherDecoderReadsWithItsProfile) {
  struct Row {
    const char* name;
    Data source;
    char kind;
    Data icc;
  };
  const Row rows[] = {
      {"tagged JPEG", fileBytes(dir_ / "tagged.jpg"), '6', iccProfile("RGB ")},
      {"untagged gray JPEG", fileBytes(dir_ / "gray.jpg"), '5', {}},
      {"tagged PNG", pngSource(), '6', iccProfile("RGB ")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto jpeg = ImageConverter::convertImage(row.source, UniformType::jpeg());
    ASSERT_TRUE(jpeg.has_value());
    auto decoded = decodeWithDjpeg(*jpeg);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->image.kind, row.kind);
    EXPECT_EQ(decoded->image.width, kWidth);
    EXPECT_EQ(decoded->image.height, kHeight);
    EXPECT_EQ(decoded->icc, row.icc);
    // A gray result has one byte a pixel and rgb_ has three, so only colour rows can be compared
    // with it.
    if (row.kind != '6') continue;
    // Full quality: the colours stay close to the original gradient.
    ASSERT_EQ(decoded->image.pixels.size(), rgb_.size());
    long total = 0;
    for (std::size_t i = 0; i < rgb_.size(); ++i)
      total += std::abs(int(decoded->image.pixels[i]) - int(rgb_[i]));
    // This is the mean difference per channel byte. Over 9216 bytes the total has to stay below
    // 27648, which leaves room for JPEG loss but not for swapped channels or shifted rows.
    EXPECT_LT(double(total) / double(rgb_.size()), 3.0);
  }
}

// Only the direction in which the colours change is checked, so the exact tones that developing
// gives are left open.
TEST_F(ImageConverterTest, DevelopsCameraRawFiles) {
  auto jpeg = ImageConverter::convertImage(linearDNG(kWidth, kHeight), UniformType::jpeg());
  ASSERT_TRUE(jpeg.has_value());
  auto decoded = decodeWithDjpeg(*jpeg);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.kind, '6');
  EXPECT_EQ(decoded->image.width, kWidth);
  EXPECT_EQ(decoded->image.height, kHeight);
  EXPECT_TRUE(decoded->icc.empty());
  // Red grows from left to right, green from top to bottom.
  const auto& p = decoded->image.pixels;
  // Rows follow each other without padding, three bytes a pixel: at(2, 24, 0) reads byte (24 * 64
  // + 2) * 3 = 4614.
  auto at = [&](int x, int y, int c) { return int(p[(std::size_t(y) * kWidth + x) * 3 + c]); };
  // Columns 2 and 61 lie just inside the edges. The required gap of 60 levels keeps a flat or
  // nearly flat picture from passing.
  EXPECT_LT(at(2, kHeight / 2, 0) + 60, at(kWidth - 3, kHeight / 2, 0));
  EXPECT_LT(at(kWidth / 2, 2, 1) + 60, at(kWidth / 2, kHeight - 3, 1));
  // A raw file cut short gives nothing.
  Data cut = linearDNG(kWidth, kHeight);
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(ImageConverter::convertImage(cut, UniformType::jpeg()).has_value());
}

// The first loop keeps a good JPEG and varies the target; the second keeps the JPEG target and
// varies the input.
TEST_F(ImageConverterTest, GivesNothingForOtherTargetsAndForWhatIsNoImage) {
  const Data jpeg = fileBytes(dir_ / "tagged.jpg");
  for (const auto& type : {UniformType::png(), UniformType::image(), UniformType("public.data")}) {
    SCOPED_TRACE(type.identifier());
    EXPECT_FALSE(ImageConverter::convertImage(jpeg, type).has_value());
  }
  Data truncated(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
  // The embedded profile alone takes 676 bytes, so the first 200 lie well within the file.
  Data garbage(jpeg.begin(), jpeg.begin() + 200);
  garbage.resize(4000, 0x5A);  // a valid start, then bytes that are no JPEG
  const Data text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  const Data png = pngSource();
  // A PNG ends with a 12-byte IEND chunk, so losing 20 bytes also damages the chunk before it.
  const Data cutPng(png.begin(), png.begin() + static_cast<long>(png.size() - 20));
  for (const auto& bad : {Data{}, text, truncated, garbage, cutPng}) {
    EXPECT_FALSE(ImageConverter::convertImage(bad, UniformType::jpeg()).has_value());
  }
}

// The header is changed to claim about 4.29 billion pixels while the compressed data still holds
// 64 by 48, so the file itself stays small and only the declared size is huge.
TEST_F(ImageConverterTest, RefusesImagesPastThePixelCapBeforeDecoding) {
  Data jpeg = fileBytes(dir_ / "gray.jpg");
  // The baseline frame header: FF C0, length, precision, height, width.
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    // The first FF C0 is taken for the frame header; gray.jpg has no embedded profile ahead of it
    // whose bytes might match by chance. The loop bound of i + 8 keeps the last byte written below
    // inside the buffer.
    if (jpeg[i] != 0xFF || jpeg[i + 1] != 0xC0) continue;
    jpeg[i + 5] = 0xFF, jpeg[i + 6] = 0xFF;  // 65535 rows
    jpeg[i + 7] = 0xFF, jpeg[i + 8] = 0xFF;  // of 65535 columns
    break;
  }
  EXPECT_FALSE(ImageConverter::convertImage(jpeg, UniformType::jpeg()).has_value());
}

// Good and bad inputs are issued back to back, so a quick refusal would overtake a slower
// conversion if the calls did not run one after another.
TEST_F(ImageConverterTest, TheAsynchronousFormCompletesOnceOnTheQueueInOrder) {
  struct Call {
    int index;
    bool converted;
    std::string label;
  };
  Collector<Call> calls;
  const Data good = fileBytes(dir_ / "tagged.jpg");
  const Data bad = {'x', 'y', 'z'};
  const std::vector<std::pair<Data, UniformType>> inputs = {{good, UniformType::jpeg()},
                                                            {bad, UniformType::jpeg()},
                                                            {good, UniformType::png()},
                                                            {good, UniformType::jpeg()}};
  // The completion runs later on another queue: i is captured by value because the loop moves on,
  // and calls by reference, so it has to outlive the completions.
  for (std::size_t i = 0; i < inputs.size(); ++i)
    ImageConverter::convertImage(
        inputs[i].first, inputs[i].second, [&calls, i](std::optional<Data> out) {
          calls.add({int(i), out.has_value(), OrvantaPlatform::DispatchQueue::currentLabel()});
        });
  ASSERT_TRUE(calls.waitFor(inputs.size()));
  // Let any stray second call arrive before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto got = calls.values();
  ASSERT_EQ(got.size(), inputs.size());
  const bool expected[] = {true, false, false, true};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].index, int(i));
    EXPECT_EQ(got[i].converted, expected[i]);
    EXPECT_EQ(got[i].label, ImageConverter::kQueueLabel);
  }
}

// The completion already runs on the conversion queue. If the inner call queued its work there and
// waited, it would wait for itself, and waitFor would give up without a value.
TEST_F(ImageConverterTest, AWaitingCallFromACompletionConvertsInPlace) {
  Collector<bool> converted;
  const Data good = fileBytes(dir_ / "tagged.jpg");
  ImageConverter::convertImage(good, UniformType::jpeg(), [&](std::optional<Data> first) {
    // A failed first conversion is recorded as false too, so the test then fails on the value
    // instead of on the wait.
    auto again = first ? ImageConverter::convertImage(*first, UniformType::jpeg()) : std::nullopt;
    converted.add(again.has_value());
  });
  ASSERT_TRUE(converted.waitFor(1));
  EXPECT_TRUE(converted.values().front());
}

// Three refusals share failed.jpg as their output: a corrupt input, a missing input and a target
// other than JPEG. One check that the file does not exist covers them together.
TEST_F(ImageConverterTest, TheFileFormWritesTheJPEGOrReportsFalse) {
  const URL output = URL::fileURL((dir_ / "written.jpg").string());
  ASSERT_TRUE(ImageConverter::convertImage(URL::fileURL((dir_ / "tagged.jpg").string()),
                                           UniformType::jpeg(), output));
  auto decoded = decodeWithDjpeg(fileBytes(dir_ / "written.jpg"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.width, kWidth);
  EXPECT_EQ(decoded->icc, iccProfile("RGB "));

  // A start marker, then an APP0 segment that announces 16 bytes but ends after four.
  writeBytes(dir_ / "corrupt.jpg", Data{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F'});
  const URL failed = URL::fileURL((dir_ / "failed.jpg").string());
  EXPECT_FALSE(ImageConverter::convertImage(URL::fileURL((dir_ / "corrupt.jpg").string()),
                                            UniformType::jpeg(), failed));
  EXPECT_FALSE(ImageConverter::convertImage(URL::fileURL((dir_ / "missing.jpg").string()),
                                            UniformType::jpeg(), failed));
  EXPECT_FALSE(ImageConverter::convertImage(URL::fileURL((dir_ / "tagged.jpg").string()),
                                            UniformType::png(), failed));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "failed.jpg"));
  // A failed conversion leaves an existing output as it was.
  const Data before = fileBytes(dir_ / "written.jpg");
  EXPECT_FALSE(ImageConverter::convertImage(URL::fileURL((dir_ / "corrupt.jpg").string()),
                                            UniformType::jpeg(), output));
  EXPECT_EQ(fileBytes(dir_ / "written.jpg"), before);
}

// A named pipe would hold the conversion queue until a writer came, and a
// device would be read up to the input bound.
TEST_F(ImageConverterTest, TheFileFormRefusesWhatIsNotARegularFileAtOnce) {
  const URL output = URL::fileURL((dir_ / "never.jpg").string());
  int n = 0;
  for (SpecialFile kind : OrvantaTesting::kSpecialFiles) {
    const auto input =
        *OrvantaTesting::makeSpecialFile(kind, dir_ / ("input-" + std::to_string(++n)));
    SCOPED_TRACE(input.string());
    OrvantaPlatform::ScopedLogCapture log;
    // Starts as true, so the check below passes only if the call came back and returned false.
    bool converted = true;
    EXPECT_TRUE(OrvantaTesting::returnsWithin(
        10s,
        [&] {
          converted = ImageConverter::convertImage(URL::fileURL(input.string()),
                                                   UniformType::jpeg(), output);
        },
        kind == SpecialFile::namedPipe ? input : std::filesystem::path()))
        << "the conversion blocked";
    EXPECT_FALSE(converted);
    EXPECT_TRUE(log.contains(input.string()));
    EXPECT_TRUE(log.contains(OrvantaTesting::wordsFor(kind)));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never.jpg"));
  // A conversion that works after the refusals shows that none of them left the queue held.
  EXPECT_TRUE(ImageConverter::convertImage(pngSource(), UniformType::jpeg()));
}

}  // namespace
}  // namespace OrvantaCore
