/*
 * Encodes bytes as a QR symbol with libqrencode, then paints it into a white gray-scale bitmap,
 * enlarging each dark module to a square of pixels and leaving the quiet zone untouched.
 */
#include "orvanta/platform/image/QRCodeEncoder.h"

#include <qrencode.h>

#include <memory>

namespace OrvantaPlatform {

std::optional<Bitmap> QRCodeEncoder::encode(std::string_view bytes, unsigned scale) {
  // The length limit also keeps the cast to int below in range.
  if (bytes.empty() || scale == 0 || bytes.size() > 8192 /* past any version's capacity */)
    return std::nullopt;
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), 0, QR_ECLEVEL_M),
      QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  const auto symbol = static_cast<std::size_t>(code->width);
  const std::size_t modules = symbol + 2 * kQuietZone;
  // A symbol 21 modules wide at scale 4 gives 21 + 8 = 29 modules and a side of 116 pixels; its
  // top left module starts at pixel 16, 16.
  const std::size_t side = modules * scale;
  if (side > 65535) return std::nullopt;
  Bitmap out;
  out.width = static_cast<std::uint32_t>(side);
  out.height = static_cast<std::uint32_t>(side);
  out.colorModel = ColorModel::Gray;
  out.pixels.assign(side * side, 255);
  for (std::size_t y = 0; y < symbol; ++y)
    for (std::size_t x = 0; x < symbol; ++x) {
      if (!(code->data[y * symbol + x] & 1)) continue;  // bit 0: dark module
      for (std::size_t dy = 0; dy < scale; ++dy) {
        std::uint8_t* row = out.pixels.data() + ((y + kQuietZone) * scale + dy) * side;
        for (std::size_t dx = 0; dx < scale; ++dx) row[(x + kQuietZone) * scale + dx] = 0;
      }
    }
  return out;
}

}  // namespace OrvantaPlatform
