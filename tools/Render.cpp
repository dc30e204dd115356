#include "orvanta/tools/Render.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "orvanta/platform/concurrency/Thread.h"
#include "orvanta/platform/image/ImageCodec.h"
#include "orvanta/platform/image/JpegCodec.h"
#include "orvanta/platform/image/JpegFailure.h"
#include "orvanta/platform/storage/FileIO.h"

namespace AmbrelHost {

namespace fs = std::filesystem;
using OrvantaPlatform::Bitmap;
using OrvantaPlatform::Data;
using OrvantaPlatform::Result;
using namespace AmbrelPlugins;

namespace {

// PNG and camera-raw files are read whole; larger ones are refused.
constexpr std::size_t kMaxDecodedFileBytes = std::size_t{1} << 30;

// Functions that return another kind of Result take the error out with .error() and return that.
Result<void> hostError(const std::string& message) {
  return OrvantaPlatform::makeError("AmbrelHost", 1, message);
}

// The result of fclose is dropped here, so render flushes the target itself to learn of a failed
// write.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// What a path names when it is not a regular file, in words.
std::optional<std::string> notARegularFile(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder, not a photo";
  return OrvantaPlatform::notARegularFile(mode);
}

std::string readFailure(int error) {
  return std::string("the file cannot be read (") + std::strerror(error) + ")";
}

// Opens a regular file for reading; a path that turned into something else
// since it was checked is refused without blocking on it.
Result<FilePtr> openSource(const fs::path& source) {
  auto opened = OrvantaPlatform::openRegularFile(source);
  if (!opened.ok()) {
    const auto& error = *opened.error();
    if (error.code == EISDIR) return hostError(*notARegularFile(S_IFDIR)).error();
    if (error.code == EINVAL && error.localizedFailureReason())
      return hostError(*error.localizedFailureReason()).error();
    return hostError(readFailure(static_cast<int>(error.code))).error();
  }
  std::FILE* file = ::fdopen(opened->get(), "rb");
  if (!file) return hostError(readFailure(errno)).error();
  opened->release();
  return FilePtr(file);
}

// Why an image of that size is not rendered, if it is too large.
std::optional<std::string> tooManyPixels(std::uint32_t width, std::uint32_t height,
                                         const RenderPlan& plan) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (pixels <= plan.maxPixels) return std::nullopt;
  return "it has " + std::to_string(pixels) + " pixels (" + std::to_string(width) + " × " +
         std::to_string(height) + "), more than the " + std::to_string(plan.maxPixels) +
         " this host renders (--max-pixels)";
}

// --- JPEG ----------------------------------------------------------------------

bool isExif(const jpeg_marker_struct& m) {
  // XMP uses APP1 too, so the marker number alone is not enough: the six-byte prefix, zeros
  // included, tells EXIF apart. The length is tested first so that memcmp stays within the data.
  return m.marker == JPEG_APP0 + 1 && m.data_length >= 6 && std::memcmp(m.data, "Exif\0\0", 6) == 0;
}

// Re-encodes the JPEG in `in` into `out` as the plan asks, one row at
// a time, so memory does not grow with the image, keeping the APP1 (EXIF,
// XMP) and APP2 (ICC profile) markers. Every object with a destructor is
// made before setjmp, so that the jump out of libjpeg skips none; the row
// buffer and the saved markers live in libjpeg's own pools.
bool transcodeJpeg(std::FILE* in, std::FILE* out, const RenderPlan& plan, std::string& error) {
  jpeg_decompress_struct source{};
  jpeg_compress_struct target{};
  // One error manager serves both sides. libjpeg goes on after a warning (a
  // truncated or corrupt stream) and fills the rest with grey; such a render
  // is refused instead.
  OrvantaPlatform::JpegFailure failure{};
  source.err = target.err = OrvantaPlatform::installJpegFailure(failure);
  jpeg_create_decompress(&source);
  jpeg_create_compress(&target);
  auto finish = [&](bool ok) {
    jpeg_destroy_compress(&target);
    jpeg_destroy_decompress(&source);
    return ok;
  };
  if (setjmp(failure.jump)) {
    error = std::string(failure.warning ? "the JPEG data is damaged or cut short: " : "") +
            failure.message;
    return finish(false);
  }
  jpeg_stdio_src(&source, in);
  jpeg_save_markers(&source, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&source, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&source, TRUE);
  if (auto tooMany = tooManyPixels(source.image_width, source.image_height, plan)) {
    error = *tooMany;
    return finish(false);
  }
  source.scale_num = plan.scaleNum;
  source.scale_denom = 8;
  jpeg_start_decompress(&source);

  jpeg_stdio_dest(&target, out);
  target.image_width = source.output_width;
  target.image_height = source.output_height;
  target.input_components = source.output_components;
  target.in_color_space = source.out_color_space;
  jpeg_set_defaults(&target);
  jpeg_set_quality(&target, plan.quality, TRUE);
  bool exif = false;
  for (auto* m = source.marker_list; m; m = m->next) exif = exif || isExif(*m);
  // EXIF wants its marker right after the start of the image.
  if (exif) target.write_JFIF_header = FALSE;
  jpeg_start_compress(&target, TRUE);
  for (auto* m = source.marker_list; m; m = m->next)
    jpeg_write_marker(&target, m->marker, m->data, m->data_length);

  JSAMPARRAY row = (*source.mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(&source), JPOOL_IMAGE,
      source.output_width * static_cast<JDIMENSION>(source.output_components), 1);
  while (source.output_scanline < source.output_height) {
    jpeg_read_scanlines(&source, row, 1);
    jpeg_write_scanlines(&target, row, 1);
  }
  jpeg_finish_compress(&target);
  jpeg_finish_decompress(&source);
  return finish(true);
}

// --- PNG and camera raw ------------------------------------------------------------

// The whole file, which must hold no more than maxBytes.
Result<Data> readWhole(std::FILE* in, std::size_t maxBytes) {
  struct stat st {};
  if (::fstat(::fileno(in), &st) != 0) return hostError(readFailure(errno)).error();
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
    return hostError("it is larger than the " + std::to_string(maxBytes >> 30) +
                     " GiB this host reads of a PNG or camera-raw file")
        .error();
  Data bytes(static_cast<std::size_t>(st.st_size));
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), in);
  if (std::ferror(in)) return hostError(readFailure(errno)).error();
  bytes.resize(got);
  return bytes;
}

// Why the image layer did not decode the file, as the rest of a sentence.
std::string decodeFailure(const OrvantaPlatform::Error& error) {
  using OrvantaPlatform::ImageError;
  if (error.domain == ImageError::kDomain && error.code == ImageError::unknownFormat)
    return "it is not an image this host renders (JPEG, PNG or camera raw)";
  if (error.domain == ImageError::kDomain && error.code == ImageError::tooLarge)
    return "it has more than the " + std::to_string(ImageError::kMaxPixels) +
           " pixels this host decodes of a PNG or camera-raw file";
  std::string why = error.localizedDescription();
  if (!why.empty() && why.back() == '.') why.pop_back();
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

// The bitmap at `eighths` eighths of its size, rounded up as libjpeg scales;
// each pixel is the mean of the pixels it covers.
Bitmap scaled(const Bitmap& in, unsigned eighths) {
  Bitmap out;
  out.colorModel = in.colorModel;
  out.iccProfile = in.iccProfile;
  out.width = static_cast<std::uint32_t>((std::uint64_t{in.width} * eighths + 7) / 8);
  out.height = static_cast<std::uint32_t>((std::uint64_t{in.height} * eighths + 7) / 8);
  const std::size_t components = in.components();
  out.pixels.resize(out.rowBytes() * out.height);
  auto span = [](std::uint64_t i, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t first = i * from / to;
    return std::pair(first, std::max(first + 1, (i + 1) * from / to));
  };
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const auto [top, bottom] = span(y, in.height, out.height);
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const auto [left, right] = span(x, in.width, out.width);
      const std::uint64_t count = (bottom - top) * (right - left);
      for (std::size_t c = 0; c < components; ++c) {
        std::uint64_t sum = 0;
        for (std::uint64_t sy = top; sy < bottom; ++sy)
          for (std::uint64_t sx = left; sx < right; ++sx)
            sum += in.pixels[(sy * in.width + sx) * components + c];
        out.pixels[(std::size_t{y} * out.width + x) * components + c] =
            static_cast<std::uint8_t>((sum + count / 2) / count);
      }
    }
  }
  return out;
}

// A PNG or camera-raw file decoded whole by the image layer and encoded as
// the plan asks; the layer's own bounds on size hold besides the plan's.
Result<Data> renderDecoded(std::FILE* in, const RenderPlan& plan) {
  auto bytes = readWhole(in, kMaxDecodedFileBytes);
  if (!bytes.ok()) return bytes.error();
  auto bitmap = OrvantaPlatform::ImageCodec::decode(*bytes);
  if (!bitmap.ok()) return hostError(decodeFailure(*bitmap.error())).error();
  if (auto tooMany = tooManyPixels(bitmap->width, bitmap->height, plan))
    return hostError(*tooMany).error();
  auto jpeg = OrvantaPlatform::JpegCodec::encode(
      plan.scaleNum < 8 ? scaled(*bitmap, plan.scaleNum) : *bitmap, plan.quality);
  if (!jpeg.ok()) return hostError(decodeFailure(*jpeg.error())).error();
  return jpeg;
}

bool copyStream(std::FILE* in, std::FILE* out) {
  std::vector<unsigned char> buffer(1 << 20);
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
    if (std::fwrite(buffer.data(), 1, got, out) != got) return false;
  // fread gives 0 both at the end and on an error; only ferror tells them apart. An empty file
  // copies successfully.
  return !std::ferror(in);
}

// The MD5 digest of a file as lower-case hex, read in pieces.
std::optional<std::string> md5Hex(const fs::path& path) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || !EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr)) return std::nullopt;
  std::vector<unsigned char> buffer(1 << 20);
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
    EVP_DigestUpdate(context.get(), buffer.data(), got);
  if (std::ferror(file.get())) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // High half of the byte first: 0x3F becomes "3f", and MD5's 16 bytes become 32 characters.
  for (unsigned i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xF]);
  }
  return text;
}

// A missing key and a value that yields no exact integer look the same to the caller, which then
// keeps its default.
std::optional<std::int64_t> integerSetting(const AXProcessSettings& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::nullopt : it->second.asExactInteger();
}

}  // namespace

std::string RenderPlan::describe() const {
  if (original) return "original";
  std::string text = "JPEG, quality " + std::to_string(quality);
  // Whole-number division drops the fraction: 3 eighths reads "37% size".
  if (scaleNum != 8) text += ", " + std::to_string(scaleNum * 100 / 8) + "% size";
  return text;
}

Result<RenderPlan> planFor(const AXProcessSettings& settings) {
  RenderPlan plan;
  auto format = integerSetting(settings, AXProcessFileFormatKey);
  if (!format) return plan;  // no format asked: the file as it is
  if (*format != AXFileFormatJPEG)
    return hostError("The plug-in asks for file format " + std::to_string(*format) +
                     ", which this host cannot render.")
        .error();
  plan.original = false;
  // Out-of-range values are pulled in, not refused: 0 becomes 1 and 120 becomes 100.
  if (auto quality = integerSetting(settings, AXProcessJpegQualityKey))
    plan.quality = static_cast<int>(std::clamp<std::int64_t>(*quality, 1, 100));
  auto method =
      integerSetting(settings, AXProcessScaleMethodKey).value_or(AXScaleMethodOriginalSize);
  auto longEdge = settings.find(AXProcessLongEdgeScaleKey);
  if (method != AXScaleMethodOriginalSize && longEdge != settings.end()) {
    if (auto percent = longEdge->second.getInteger(AXProcessFixedScaleKey)) {
      // Rounds the percentage to the nearest eighth, the steps used for scaling: 50 gives 450 /
      // 100 = 4, and 30 gives 290 / 100 = 2, a quarter of the size. 5 gives 90 / 100 = 0, which
      // the next line raises to 1. Clamping before the multiplication keeps a huge value from
      // overflowing.
      auto eighths = (std::clamp<std::int64_t>(*percent, 1, 100) * 8 + 50) / 100;
      plan.scaleNum = static_cast<unsigned>(std::clamp<std::int64_t>(eighths, 1, 8));
    }
  }
  return plan;
}

Result<void> checkSource(const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return hostError(readFailure(errno));
  if (auto what = notARegularFile(st.st_mode)) return hostError(*what);
  return {};
}

Result<std::string> render(const fs::path& source, const fs::path& target, const RenderPlan& plan) {
  auto fail = [&](const std::string& why) -> Result<std::string> {
    return hostError("Cannot render " + source.string() + ": " + why + ".").error();
  };
  if (auto checked = checkSource(source); !checked.ok())
    return fail(checked.error()->localizedDescription());
  auto in = openSource(source);
  if (!in.ok()) return fail(in.error()->localizedDescription());
  // A JPEG is re-encoded as it streams; anything else is decoded first.
  bool jpeg = false;
  std::optional<Data> decoded;
  if (!plan.original) {
    Data magic(3);
    magic.resize(std::fread(magic.data(), 1, magic.size(), in->get()));
    std::rewind(in->get());
    jpeg = OrvantaPlatform::JpegCodec::looksLikeJpeg(magic);
    if (!jpeg) {
      auto rendered = renderDecoded(in->get(), plan);
      if (!rendered.ok()) return fail(rendered.error()->localizedDescription());
      decoded = std::move(*rendered);
    }
  }
  FilePtr out(std::fopen(target.c_str(), "wb"));
  if (!out) return fail("the render cannot be written");
  if (plan.original) {
    if (!copyStream(in->get(), out.get())) return fail("the file cannot be copied");
  } else if (jpeg) {
    std::string why;
    if (!transcodeJpeg(in->get(), out.get(), plan, why)) return fail(why);
  } else if (std::fwrite(decoded->data(), 1, decoded->size(), out.get()) != decoded->size()) {
    return fail("the render cannot be written");
  }
  if (std::fflush(out.get()) != 0 || std::ferror(out.get()))
    return fail("the render cannot be written");
  auto digest = md5Hex(target);
  if (!digest) return fail("the render cannot be read back");
  return *digest;
}

unsigned renderThreads() {
  // hardware_concurrency may return 0 when the number is not known.
  return std::max(1u, std::thread::hardware_concurrency());
}

void forEachSideBySide(std::size_t count, unsigned threads,
                       const std::function<bool(std::size_t)>& each) {
  std::mutex m;
  std::size_t next = 0;
  bool stopped = false;
  auto work = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(m);
        if (stopped || next == count) return;
        // Indexes are claimed under the lock, in rising order and once each, but `each` runs
        // outside it, so calls can overlap.
        i = next++;
      }
      if (!each(i)) {
        std::lock_guard lock(m);
        // Calls already running are left to finish; each worker sees the flag when it comes back
        // for another index.
        stopped = true;
      }
    }
  };
  std::vector<std::thread> helpers;
  // Counts from 1 because the calling thread is a worker too: 3 items and 8 threads start 2
  // helpers. With no items none start, and work returns at once.
  for (std::size_t i = 1; i < std::min<std::size_t>(threads, count); ++i) {
    auto helper = OrvantaPlatform::startThread(work);
    if (!helper) break;  // the ones started, and this thread, do the work
    helpers.push_back(std::move(*helper));
  }
  work();
  // The helpers use this function's locals by reference, so it must not return before they end.
  for (auto& helper : helpers) helper.join();
}

std::size_t renderAll(const std::vector<RenderJob>& jobs, const RenderPlan& plan, unsigned threads,
                      const std::function<bool()>& shouldStop,
                      const std::function<bool(std::size_t, const Result<std::string>&)>& report) {
  std::mutex m;
  std::vector<std::optional<Result<std::string>>> outcomes(jobs.size());
  std::size_t reported = 0;
  bool halted = false;
  forEachSideBySide(jobs.size(), threads, [&](std::size_t i) {
    // A job left out here has no outcome, and reporting cannot pass that gap: if job 2 is skipped
    // while job 3 finishes, only 0 and 1 are reported and the result is 2.
    if (shouldStop && shouldStop()) return false;
    auto outcome = render(jobs[i].source, jobs[i].target, plan);
    // Taken after render, so files render in parallel, and held during report, so a slow report
    // delays the other workers' handing over.
    std::lock_guard lock(m);
    outcomes[i] = std::move(outcome);
    // The files are reported in order: whatever this one completes.
    while (!halted && reported < jobs.size() && outcomes[reported]) {
      // When jobs 1 and 2 finish before job 0, their outcomes wait, and the worker that finishes 0
      // reports all three. An outcome for which report returns false still counts as reported.
      if (!report(reported, *outcomes[reported])) halted = true;
      ++reported;
    }
    return !halted;
  });
  return reported;
}

}  // namespace AmbrelHost
