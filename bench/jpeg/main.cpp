// orvanta-bench-jpeg: writes a JPEG of about the given size (noise over a
// gradient, quality 90, so that a re-encode at the same quality keeps the
// size), streamed scanline by scanline.
//
//   orvanta-bench-jpeg --size BYTES [--seed N] OUT.jpg

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kQuality = 90;

// xorshift64*: fast and reproducible from the seed.
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint8_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<std::uint8_t>((state_ * 0x2545F4914F6CDD1Dull) >> 56);
  }

 private:
  std::uint64_t state_;
};

void fillRow(std::vector<JSAMPLE>& row, unsigned width, unsigned y, Noise& noise) {
  for (unsigned x = 0; x < width; ++x) {
    for (unsigned c = 0; c < 3; ++c) {
      const unsigned gradient = ((x + y) * (c + 1)) & 0xFF;
      row[3 * x + c] = static_cast<JSAMPLE>((gradient + (noise.next() >> 2)) & 0xFF);
    }
  }
}

// Encodes width x height pixels to out (a file, or nothing to count only);
// returns the bytes written.
std::uint64_t encode(unsigned width, unsigned height, std::uint64_t seed, std::FILE* out) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* memory = nullptr;
  unsigned long memorySize = 0;
  if (out) {
    jpeg_stdio_dest(&info, out);
  } else {
    jpeg_mem_dest(&info, &memory, &memorySize);
  }
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  Noise noise(seed);
  std::vector<JSAMPLE> row(std::size_t(width) * 3);
  while (info.next_scanline < info.image_height) {
    fillRow(row, width, info.next_scanline, noise);
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::free(memory);
  if (!out) return memorySize;
  return static_cast<std::uint64_t>(std::ftell(out));
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t target = 0;
  std::uint64_t seed = 1;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size" && i + 1 < argc) {
      target = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (path.empty() && !arg.starts_with("--")) {
      path = arg;
    } else {
      path.clear();
      break;
    }
  }
  if (target == 0 || path.empty()) {
    std::cerr << "usage: orvanta-bench-jpeg --size BYTES [--seed N] OUT.jpg\n";
    return 2;
  }
  // Bytes per pixel from a sample of the same content; then a square-ish
  // image of the pixel count the target needs, within libjpeg's 65500 limit.
  constexpr unsigned kSample = 512;
  const double perPixel = double(encode(kSample, kSample, seed, nullptr)) / (kSample * kSample);
  const double pixels = double(target) / perPixel;
  unsigned width = static_cast<unsigned>(std::min(65500.0, std::max(16.0, std::sqrt(pixels))));
  unsigned height =
      static_cast<unsigned>(std::min(65500.0, std::max(16.0, std::ceil(pixels / width))));
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) {
    std::perror(path.c_str());
    return 1;
  }
  const std::uint64_t written = encode(width, height, seed, out);
  if (std::fclose(out) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  std::cout << path << ": " << width << "x" << height << ", " << written << " bytes\n";
  return 0;
}
