#pragma once

// Small media files made from nothing, for tests and the committed fixtures:
// a linear DNG that raw developers read, JPEG gradients, a QuickTime movie of
// JPEG frames, a WAVE tone, and the photo library of testing/fixtures; and
// the bytes of a file, to compare with them.
// Header-only, so suites that do not link OrvantaTesting can use it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/image/Bitmap.h"
#include "orvanta/platform/image/JpegCodec.h"

namespace OrvantaTesting {

using OrvantaPlatform::Data;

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

// A file's bytes; empty when it cannot be read.
inline Data fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Data(std::istreambuf_iterator<char>(in), {});
}

// RGB samples of a gradient: red grows from left to right, green from top to
// bottom, blue is the tint.
inline Data gradientPixels(std::uint32_t width, std::uint32_t height, std::uint8_t tint) {
  Data pixels;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      pixels.push_back(static_cast<std::uint8_t>(x * 255 / std::max(width - 1, 1u)));
      pixels.push_back(static_cast<std::uint8_t>(y * 255 / std::max(height - 1, 1u)));
      pixels.push_back(tint);
    }
  return pixels;
}

// A JPEG of gradientPixels. Nothing when encoding fails.
inline std::optional<Data> gradientJPEG(std::uint32_t width, std::uint32_t height,
                                        std::uint8_t tint) {
  OrvantaPlatform::Bitmap bitmap{
      width, height, OrvantaPlatform::ColorModel::RGB, {}, gradientPixels(width, height, tint)};
  auto jpeg = OrvantaPlatform::JpegCodec::encode(bitmap, 75);
  if (!jpeg) return std::nullopt;
  return std::move(jpeg).value();
}

// A QuickTime movie of one video track whose samples are the JPEG frames
// (Photo-JPEG), each half a second long.
inline Data quickTimeMovie(const std::vector<Data>& frames, std::uint16_t width,
                           std::uint16_t height) {
  auto be = [](Data& out, std::uint64_t v, int size) {
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto text = [](Data& out, const std::string& t) { out.insert(out.end(), t.begin(), t.end()); };
  auto box = [&](const std::string& type, const Data& payload) {
    Data out;
    be(out, 8 + payload.size(), 4);
    text(out, type);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  auto join = [](std::initializer_list<Data> parts) {
    Data out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto matrix = [&](Data& out) {
    for (std::uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) be(out, v, 4);
  };
  constexpr std::uint32_t kTimeScale = 600;
  const std::uint32_t frameDuration = kTimeScale / 2;
  const std::uint32_t duration = frameDuration * static_cast<std::uint32_t>(frames.size());

  Data ftypPayload;
  text(ftypPayload, "qt  ");
  be(ftypPayload, 0x200, 4);
  text(ftypPayload, "qt  ");
  const Data ftyp = box("ftyp", ftypPayload);
  Data samples;
  for (const auto& f : frames) samples.insert(samples.end(), f.begin(), f.end());
  const Data mdat = box("mdat", samples);
  const std::uint32_t firstSample = static_cast<std::uint32_t>(ftyp.size() + 8);

  Data mvhd(4, 0);  // version and flags
  be(mvhd, 0, 4);   // created
  be(mvhd, 0, 4);   // modified
  be(mvhd, kTimeScale, 4);
  be(mvhd, duration, 4);
  be(mvhd, 0x10000, 4);  // rate 1.0
  be(mvhd, 0x100, 2);    // volume 1.0
  mvhd.resize(mvhd.size() + 10, 0);
  matrix(mvhd);
  mvhd.resize(mvhd.size() + 24, 0);  // preview, poster, selection and current times
  be(mvhd, 2, 4);                    // next track
  Data tkhd;
  be(tkhd, 3, 4);  // enabled, in the movie
  be(tkhd, 0, 4);
  be(tkhd, 0, 4);
  be(tkhd, 1, 4);  // track 1
  be(tkhd, 0, 4);
  be(tkhd, duration, 4);
  tkhd.resize(tkhd.size() + 16, 0);  // reserved, layer, group, volume, reserved
  matrix(tkhd);
  be(tkhd, std::uint32_t{width} << 16, 4);
  be(tkhd, std::uint32_t{height} << 16, 4);
  Data mdhd(4, 0);
  be(mdhd, 0, 4);
  be(mdhd, 0, 4);
  be(mdhd, kTimeScale, 4);
  be(mdhd, duration, 4);
  be(mdhd, 0, 4);  // language, quality
  auto handler = [&](const std::string& component, const std::string& subtype,
                     const std::string& name) {
    Data h(4, 0);
    text(h, component);
    text(h, subtype);
    h.resize(h.size() + 12, 0);
    h.push_back(static_cast<std::uint8_t>(name.size()));
    text(h, name);
    return box("hdlr", h);
  };
  Data vmhd;
  be(vmhd, 1, 4);
  be(vmhd, 0x40, 2);  // dither copy
  vmhd.resize(vmhd.size() + 6, 0);
  Data dref(4, 0);
  be(dref, 1, 4);
  Data alis;
  be(alis, 1, 4);  // the data is in this file
  dref = join({dref, box("alis", alis)});
  Data entry(6, 0);
  be(entry, 1, 2);  // data reference
  be(entry, 0, 4);  // version, revision
  be(entry, 0, 4);  // vendor
  be(entry, 0, 4);  // temporal quality
  be(entry, 0x200, 4);
  be(entry, width, 2);
  be(entry, height, 2);
  be(entry, 72u << 16, 4);
  be(entry, 72u << 16, 4);
  be(entry, 0, 4);
  be(entry, 1, 2);  // frames per sample
  const std::string compressor = "Photo - JPEG";
  entry.push_back(static_cast<std::uint8_t>(compressor.size()));
  text(entry, compressor);
  entry.resize(entry.size() + 31 - compressor.size(), 0);
  be(entry, 24, 2);
  be(entry, 0xFFFF, 2);  // no colour table
  Data stsd(4, 0);
  be(stsd, 1, 4);
  stsd = join({stsd, box("jpeg", entry)});
  Data stts(4, 0);
  be(stts, 1, 4);
  be(stts, frames.size(), 4);
  be(stts, frameDuration, 4);
  Data stsc(4, 0);
  be(stsc, 1, 4);
  be(stsc, 1, 4);
  be(stsc, frames.size(), 4);
  be(stsc, 1, 4);
  Data stsz(4, 0);
  be(stsz, 0, 4);
  be(stsz, frames.size(), 4);
  for (const auto& f : frames) be(stsz, f.size(), 4);
  Data stco(4, 0);
  be(stco, 1, 4);
  be(stco, firstSample, 4);
  const Data stbl = box("stbl", join({box("stsd", stsd), box("stts", stts), box("stsc", stsc),
                                      box("stsz", stsz), box("stco", stco)}));
  const Data minf = box("minf", join({box("vmhd", vmhd), handler("dhlr", "alis", "DataHandler"),
                                      box("dinf", box("dref", dref)), stbl}));
  const Data mdia =
      box("mdia", join({box("mdhd", mdhd), handler("mhlr", "vide", "VideoHandler"), minf}));
  const Data moov =
      box("moov", join({box("mvhd", mvhd), box("trak", join({box("tkhd", tkhd), mdia}))}));
  return join({ftyp, mdat, moov});
}

// A WAVE file of 8-bit mono samples at 8000 Hz: a sine tone.
inline Data waveTone(double frequency, int milliseconds) {
  auto le = [](Data& out, std::uint32_t v, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  constexpr std::uint32_t kRate = 8000;
  const auto count = static_cast<std::uint32_t>(kRate * milliseconds / 1000);
  Data out = {'R', 'I', 'F', 'F'};
  le(out, 36 + count, 4);
  for (char c : std::string("WAVEfmt ")) out.push_back(static_cast<std::uint8_t>(c));
  le(out, 16, 4);
  le(out, 1, 2);  // PCM
  le(out, 1, 2);  // mono
  le(out, kRate, 4);
  le(out, kRate, 4);  // bytes per second
  le(out, 1, 2);      // bytes per frame
  le(out, 8, 2);      // bits per sample
  for (char c : std::string("data")) out.push_back(static_cast<std::uint8_t>(c));
  le(out, count, 4);
  for (std::uint32_t i = 0; i < count; ++i)
    out.push_back(static_cast<std::uint8_t>(
        std::lround(128 + 60 * std::sin(2 * std::numbers::pi * frequency * i / kRate))));
  return out;
}

// The photo library of testing/fixtures/photo-library, file name and bytes:
// a raw file with the camera's JPEG, an edited photo with its full-size
// render, a video with its render and an audio item.
inline std::vector<std::pair<std::string, Data>> photoLibraryFiles() {
  // Raw developers take nothing smaller than 22 pixels a side.
  constexpr std::uint32_t kWidth = 32;
  constexpr std::uint32_t kHeight = 24;
  auto jpeg = [&](std::uint8_t tint) {
    return gradientJPEG(kWidth, kHeight, tint).value_or(Data{});
  };
  return {
      {"IMG_0001.DNG", linearDNG(kWidth, kHeight)},
      {"IMG_0001.JPG", jpeg(128)},
      {"IMG_0002.JPG", jpeg(32)},
      {"IMG_0002.render.jpg", jpeg(224)},
      {"IMG_0003.MOV", quickTimeMovie({jpeg(0), jpeg(64)}, kWidth, kHeight)},
      {"IMG_0003.render.mov", quickTimeMovie({jpeg(160), jpeg(255)}, kWidth, kHeight)},
      {"memo.wav", waveTone(440, 250)},
  };
}

}  // namespace OrvantaTesting
