// The host's rendering of one file, in process: JPEG, PNG and camera-raw
// files rendered, markers kept, damaged and oversized images, what the image
// layer cannot decode and things that are not files refused.

#include "orvanta/tools/Render.h"

#include <sys/stat.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/platform/image/JpegCodec.h"
#include "orvanta/platform/image/PngCodec.h"
#include "orvanta/testing/MediaFiles.h"
#include "orvanta/testing/TestSupport.h"

using namespace AmbrelHost;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Bytes = std::string;

struct Marker {
  int code;
  Bytes data;
  bool operator==(const Marker&) const = default;
};

// EXIF with one tag, Orientation = 6 (the camera was turned right).
const Bytes kExif =
    Bytes("Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);
const Bytes kIcc = Bytes("ICC_PROFILE\0\x01\x01", 14) + Bytes(200, 'p');

// A grey-gradient JPEG of the given size with the given markers.
Bytes makeJpeg(unsigned width, unsigned height, const std::vector<Marker>& markers = {}) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  for (const auto& m : markers)
    jpeg_write_marker(&c, m.code, reinterpret_cast<const JOCTET*>(m.data.data()),
                      static_cast<unsigned>(m.data.size()));
  std::vector<unsigned char> row(width * 3);
  while (c.next_scanline < c.image_height) {
    for (unsigned x = 0; x < width * 3; ++x)
      row[x] = static_cast<unsigned char>((x + c.next_scanline) & 0xFF);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return out;
}

// The APP1 and APP2 markers of a JPEG, in order.
std::vector<Marker> markersOf(const Bytes& jpeg) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_save_markers(&d, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&d, TRUE);
  std::vector<Marker> out;
  for (auto* m = d.marker_list; m; m = m->next)
    out.push_back({m->marker, Bytes(reinterpret_cast<char*>(m->data), m->data_length)});
  jpeg_destroy_decompress(&d);
  return out;
}

class RenderTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const Bytes& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static Bytes read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  OrvantaPlatform::Result<std::string> renderJpeg(const fs::path& source) {
    RenderPlan plan;
    plan.original = false;
    return render(source, target_, plan);
  }
  static std::string messageOf(const OrvantaPlatform::Result<std::string>& r) {
    return r.ok() ? std::string("(rendered)") : r.error()->localizedDescription();
  }

  OrvantaTesting::TempDir dir_;
  fs::path target_ = dir_ / "render.jpg";
};

TEST_F(RenderTest, KeepsTheExifAndIccMarkers) {
  const std::vector<Marker> markers = {{JPEG_APP0 + 1, kExif}, {JPEG_APP0 + 2, kIcc}};
  auto digest = renderJpeg(write("turned.jpg", makeJpeg(64, 48, markers)));
  ASSERT_TRUE(digest.ok()) << messageOf(digest);
  const Bytes out = read(target_);
  EXPECT_EQ(markersOf(out), markers);
  // EXIF right after the start of the image, where readers look for it.
  EXPECT_EQ(out.substr(0, 4), Bytes("\xFF\xD8\xFF\xE1"));
  EXPECT_EQ(digest->size(), 32u);
}

TEST_F(RenderTest, RefusesDamagedAndOversizedImages) {
  const Bytes sound = makeJpeg(256, 256);
  Bytes huge = makeJpeg(16, 16);
  // The frame header claims 40000 × 30000 pixels (height first).
  const auto sof = huge.find("\xFF\xC0");
  ASSERT_NE(sof, Bytes::npos);
  huge.replace(sof + 5, 4, Bytes("\x75\x30\x9C\x40", 4));
  Bytes claims = makeJpeg(16, 16);
  claims.replace(sof + 5, 4, Bytes("\x4E\x20\x4E\x20", 4));
  struct Case {
    const char* name;
    Bytes bytes;
    const char* why;
  };
  const Case cases[] = {
      {"cut short", sound.substr(0, sound.size() / 2),
       "the JPEG data is damaged or cut short: Premature end of JPEG file"},
      {"too many pixels", huge,
       "it has 1200000000 pixels (40000 × 30000), more than the 500000000 this host renders "
       "(--max-pixels)"},
      {"a few bytes claiming 20000 × 20000 pixels", claims,
       "the JPEG data is damaged or cut short: Corrupt JPEG data: premature end of data segment"},
      {"not an image", "GIF89a", "it is not an image this host renders (JPEG, PNG or camera raw)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = write("photo.jpg", c.bytes);
    auto result = renderJpeg(source);
    EXPECT_EQ(messageOf(result), "Cannot render " + source.string() + ": " + c.why + ".");
  }
}

// A JPEG is re-encoded as it streams, a PNG or a camera-raw file decoded by
// the image layer; each becomes a JPEG of the plan's size within its bound.
// What the layer cannot decode is refused by name.
TEST_F(RenderTest, RendersJpegPngAndRawFilesAndRefusesWhatTheImageLayerCannotDecode) {
  using OrvantaPlatform::Data;
  const Data pixels = OrvantaTesting::gradientPixels(48, 32, 90);
  const Data png =
      OrvantaPlatform::PngCodec::encode({48, 32, OrvantaPlatform::ColorModel::RGB, {}, pixels})
          .value();
  const Data jpeg = OrvantaTesting::gradientJPEG(48, 32, 90).value();
  // Raw developers take nothing smaller than 22 pixels a side.
  const Data dng = OrvantaTesting::linearDNG(32, 24);
  struct Case {
    const char* name;
    Data bytes;
    unsigned scaleNum;
    std::uint64_t maxPixels;
    std::uint32_t width, height;  // of the render
    const char* why;              // when refused
  };
  const Case cases[] = {
      {"photo.jpg", jpeg, 8, kMaxRenderPixels, 48, 32, nullptr},
      {"photo.png", png, 8, kMaxRenderPixels, 48, 32, nullptr},
      {"half.png", png, 4, kMaxRenderPixels, 24, 16, nullptr},
      {"IMG_0001.DNG", dng, 8, kMaxRenderPixels, 32, 24, nullptr},
      {"bounded.png", png, 8, 1000, 0, 0,
       "it has 1536 pixels (48 × 32), more than the 1000 this host renders (--max-pixels)"},
      {"cut.png", Data(png.begin(), png.begin() + 60), 8, kMaxRenderPixels, 0, 0,
       "the PNG data is not readable: unexpected end of data"},
      {"memo.wav", OrvantaTesting::waveTone(440, 250), 8, kMaxRenderPixels, 0, 0,
       "it is not an image this host renders (JPEG, PNG or camera raw)"},
      {"empty.png",
       {},
       8,
       kMaxRenderPixels,
       0,
       0,
       "it is not an image this host renders (JPEG, PNG or camera raw)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = write(c.name, Bytes(c.bytes.begin(), c.bytes.end()));
    RenderPlan plan;
    plan.original = false;
    plan.scaleNum = c.scaleNum;
    plan.maxPixels = c.maxPixels;
    fs::remove(target_);
    auto result = render(source, target_, plan);
    if (c.why) {
      EXPECT_EQ(messageOf(result), "Cannot render " + source.string() + ": " + c.why + ".");
      continue;
    }
    ASSERT_TRUE(result.ok()) << messageOf(result);
    auto rendered = OrvantaPlatform::JpegCodec::decode(OrvantaTesting::fileBytes(target_));
    ASSERT_TRUE(rendered.ok()) << rendered.error()->localizedDescription();
    EXPECT_EQ(rendered->width, c.width);
    EXPECT_EQ(rendered->height, c.height);
    if (c.scaleNum == 8 && rendered->pixels.size() == pixels.size() && c.width == 48) {
      // The picture itself, within what JPEG loses.
      long difference = 0;
      for (std::size_t i = 0; i < pixels.size(); ++i)
        difference += std::abs(int(rendered->pixels[i]) - int(pixels[i]));
      EXPECT_LT(difference / long(pixels.size()), 4);
    }
  }
}

// Files rendered side by side are reported in their order, each as a render
// of its own would be; the first failure ends the reports, and the files
// after it are not reported.
TEST_F(RenderTest, SideBySideRendersReportInFileOrder) {
  RenderPlan plan;
  plan.original = false;
  std::vector<RenderJob> jobs;
  for (int i = 0; i < 12; ++i) {
    // Sizes that make later files finish first.
    const unsigned side = static_cast<unsigned>(16 + 32 * (12 - i));
    const auto source = write("p" + std::to_string(i) + ".jpg", makeJpeg(side, side));
    jobs.push_back({source, dir_ / ("r" + std::to_string(i) + ".jpg")});
  }
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "the sixth file damaged" : "all sound");
    if (damaged) write("p5.jpg", makeJpeg(64, 64).substr(0, 300));
    std::vector<std::size_t> order;
    std::vector<std::string> digests;
    const auto reported = renderAll(
        jobs, plan, 4, nullptr, [&](std::size_t i, const OrvantaPlatform::Result<std::string>& r) {
          order.push_back(i);
          digests.push_back(r.ok() ? *r : messageOf(r));
          return r.ok();
        });
    const std::size_t expected = damaged ? 6 : jobs.size();
    ASSERT_EQ(reported, expected);
    for (std::size_t i = 0; i < expected; ++i) {
      EXPECT_EQ(order[i], i);
      auto alone = render(jobs[i].source, target_, plan);
      EXPECT_EQ(digests[i], alone.ok() ? *alone : messageOf(alone)) << i;
    }
  }
  // Asked to stop, no file starts.
  EXPECT_EQ(renderAll(
                jobs, plan, 4, [] { return true; },
                [](std::size_t, const OrvantaPlatform::Result<std::string>&) { return true; }),
            0u);
}

TEST_F(RenderTest, RefusesWhatIsNotARegularFileWithoutOpeningIt) {
  const fs::path pipe = dir_ / "pipe.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder.jpg");
  struct Case {
    fs::path path;
    const char* why;
  };
  const Case cases[] = {
      {pipe, "it is a named pipe, not a regular file"},
      {dir_ / "folder.jpg", "it is a folder, not a photo"},
      {dir_ / "missing.jpg", "the file cannot be read (No such file or directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(checkSource(c.path).error()->localizedDescription(), c.why);
    // A render that opened the pipe would wait for a writer; one is opened
    // after the time-out, so that the test ends either way.
    auto rendered = std::async(std::launch::async, [&] { return renderJpeg(c.path); });
    if (rendered.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the render blocked";
      ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
    }
    EXPECT_EQ(messageOf(rendered.get()), "Cannot render " + c.path.string() + ": " + c.why + ".");
  }
  const fs::path photo = write("photo.jpg", makeJpeg(8, 8));
  const fs::path link = dir_ / "link.jpg";
  fs::create_symlink(photo, link);
  EXPECT_TRUE(checkSource(link).ok());
}

}  // namespace
