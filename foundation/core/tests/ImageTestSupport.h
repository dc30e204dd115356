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

#include "platform/data/Value.h"

namespace OrvantaCore::testing {

using OrvantaPlatform::Data;

inline Data readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Data(std::istreambuf_iterator<char>(in), {});
}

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

// A colour gradient, written as a PPM for cjpeg.
inline Data gradientPixels(int width, int height) {
  Data pixels;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      pixels.push_back(static_cast<std::uint8_t>(x * 255 / (width - 1)));
      pixels.push_back(static_cast<std::uint8_t>(y * 255 / (height - 1)));
      pixels.push_back(static_cast<std::uint8_t>(128));
    }
  return pixels;
}

inline void writePPM(const std::filesystem::path& path, int width, int height, const Data& rgb) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
}

// A linear (demosaiced) DNG of 16-bit RGB samples: a little-endian TIFF with
// the tags a raw developer needs. Red grows from left to right, green from
// top to bottom, blue stays at half.
inline Data linearDNG(std::uint32_t width, std::uint32_t height) {
  enum Type : std::uint16_t {
    BYTE = 1,
    ASCII = 2,
    SHORT = 3,
    LONG = 4,
    RATIONAL = 5,
    SRATIONAL = 10
  };
  struct Entry {
    std::uint16_t tag;
    Type type;
    std::uint32_t count;
    Data bytes;  // the value, little-endian
  };
  auto le = [](std::uint64_t v, int size) {
    Data out;
    for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
  };
  auto shorts = [&](std::initializer_list<std::uint16_t> vs) {
    Data out;
    for (auto v : vs)
      for (auto b : le(v, 2)) out.push_back(b);
    return out;
  };
  auto text = [](const std::string& t) {
    Data out(t.begin(), t.end());
    out.push_back(0);
    return out;
  };
  auto rationals = [&](std::initializer_list<int> numerators) {
    Data out;
    for (int n : numerators) {
      for (auto b : le(static_cast<std::uint32_t>(n), 4)) out.push_back(b);
      for (auto b : le(1, 4)) out.push_back(b);
    }
    return out;
  };
  Data pixels;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (std::uint32_t v : {x * 65535 / (width - 1), y * 65535 / (height - 1), 32768u})
        for (auto b : le(v, 2)) pixels.push_back(b);
  const auto pixelBytes = static_cast<std::uint32_t>(pixels.size());
  std::vector<Entry> entries = {
      {254, LONG, 1, le(0, 4)},
      {256, LONG, 1, le(width, 4)},
      {257, LONG, 1, le(height, 4)},
      {258, SHORT, 3, shorts({16, 16, 16})},
      {259, SHORT, 1, shorts({1})},
      {262, SHORT, 1, shorts({34892})},  // linear raw
      {271, ASCII, 5, text("Test")},
      {272, ASCII, 7, text("Linear")},
      {273, LONG, 1, {}},
      {274, SHORT, 1, shorts({1})},
      {277, SHORT, 1, shorts({3})},
      {278, LONG, 1, le(height, 4)},
      {279, LONG, 1, le(pixelBytes, 4)},
      {284, SHORT, 1, shorts({1})},
      {50706, BYTE, 4, {1, 4, 0, 0}},
      {50708, ASCII, 12, text("Test Linear")},
      {50717, LONG, 1, le(65535, 4)},
      {50721, SRATIONAL, 9, rationals({1, 0, 0, 0, 1, 0, 0, 0, 1})},
      {50728, RATIONAL, 3, rationals({1, 1, 1})},
      {50778, SHORT, 1, shorts({21})},
  };
  const std::uint32_t ifdSize = 2 + static_cast<std::uint32_t>(entries.size()) * 12 + 4;
  Data ifd = le(entries.size(), 2);
  Data values;
  const std::uint32_t valuesStart = 8 + ifdSize;
  std::size_t stripOffsetAt = 0;
  for (const auto& e : entries) {
    for (auto b : le(e.tag, 2)) ifd.push_back(b);
    for (auto b : le(e.type, 2)) ifd.push_back(b);
    for (auto b : le(e.count, 4)) ifd.push_back(b);
    if (e.tag == 273) stripOffsetAt = ifd.size();
    Data field = e.bytes;
    if (field.size() > 4) {
      field = le(valuesStart + values.size(), 4);
      values.insert(values.end(), e.bytes.begin(), e.bytes.end());
      if (values.size() % 2) values.push_back(0);
    }
    field.resize(4, 0);
    ifd.insert(ifd.end(), field.begin(), field.end());
  }
  for (auto b : le(0, 4)) ifd.push_back(b);
  const Data stripOffset = le(valuesStart + values.size(), 4);
  std::copy(stripOffset.begin(), stripOffset.end(), ifd.begin() + static_cast<long>(stripOffsetAt));
  Data out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  out.insert(out.end(), ifd.begin(), ifd.end());
  out.insert(out.end(), values.begin(), values.end());
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

}  // namespace OrvantaCore::testing
