#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvanta/platform/data/Value.h"
#include "orvanta/testing/MediaFiles.h"

namespace OrvantaCore::testing {

using OrvantaPlatform::Data;

using OrvantaTesting::fileBytes;
using OrvantaTesting::gradientPixels;

inline void writeBytes(const std::filesystem::path& path, const Data& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline bool toolExists(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a command line built by the test from its own temporary paths; true
// when it exits 0.
inline bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

inline std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

// A small well-formed ICC profile (a header, a white-point tag and a private
// tag of scrambled bytes), enough for the codecs to carry it and for libpng's
// checks to accept it. libpng ignores an iCCP chunk shorter than 92 bytes,
// so the private tag keeps the compressed profile longer than that.
inline Data iccProfile(const std::string& colorSpace) {
  Data p(676, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  auto putText = [&](std::size_t at, const std::string& text) {
    for (std::size_t i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(text[i]);
  };
  put32(0, static_cast<std::uint32_t>(p.size()));
  put32(8, 0x02100000);
  putText(12, "mntr");
  putText(16, colorSpace);
  putText(20, "XYZ ");
  putText(36, "acsp");
  for (std::size_t at : {68u, 164u}) {  // the D50 illuminant, in the header and the tag
    put32(at, 0x0000F6D6);
    put32(at + 4, 0x00010000);
    put32(at + 8, 0x0000D32D);
  }
  put32(128, 2);
  putText(132, "wtpt");  // the media white point
  put32(136, 156);
  put32(140, 20);
  putText(144, "zzzz");  // private data
  put32(148, 176);
  put32(152, 500);
  putText(156, "XYZ ");
  std::uint32_t seed = colorSpace[0];
  for (std::size_t i = 176; i < p.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    p[i] = static_cast<std::uint8_t>(seed >> 16);
  }
  return p;
}

// A binary PPM (P6) or PGM (P5) as djpeg writes it.
struct Netpbm {
  char kind = 0;  // '5' gray, '6' colour
  int width = 0;
  int height = 0;
  Data pixels;
};

inline std::optional<Netpbm> readNetpbm(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  Netpbm image;
  int maxValue = 0;
  if (!(in >> magic >> image.width >> image.height >> maxValue) || magic.size() != 2 ||
      magic[0] != 'P' || maxValue != 255)
    return std::nullopt;
  image.kind = magic[1];
  in.get();
  image.pixels.assign(std::istreambuf_iterator<char>(in), {});
  return image;
}

inline void writePPM(const std::filesystem::path& path, int width, int height, const Data& rgb) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
}

using OrvantaTesting::linearDNG;

}  // namespace OrvantaCore::testing
