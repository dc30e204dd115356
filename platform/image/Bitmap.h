#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaPlatform {

enum class ColorModel { Gray, RGB, CMYK };

// A decoded image: 8 bits per sample, samples interleaved, rows top to
// bottom without padding, with the ICC profile it carried (empty when none).
struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ColorModel colorModel = ColorModel::RGB;
  Data iccProfile;
  Data pixels;

  std::size_t components() const {
    return colorModel == ColorModel::Gray ? 1 : colorModel == ColorModel::RGB ? 3 : 4;
  }
  std::size_t rowBytes() const { return static_cast<std::size_t>(width) * components(); }
};

// Failures of the image codecs, in the domain "OrvantaPlatform.ImageError".
struct ImageError {
  static constexpr const char* kDomain = "OrvantaPlatform.ImageError";
  enum Code : long {
    unknownFormat = 1,  // no decoder knows the data
    corrupt = 2,        // the decoder refused the data
    tooLarge = 3,       // more pixels than kMaxPixels
    encodingFailed = 4,
  };
  // Decoders refuse images of more pixels than this (about 200 megapixels,
  // 600 MB as RGB) before allocating them.
  static constexpr std::uint64_t kMaxPixels = 200'000'000;

  static ErrorPtr make(Code code, std::string message) {
    return makeError(kDomain, code, std::move(message));
  }
};

}  // namespace OrvantaPlatform
