#pragma once

#include <optional>
#include <string_view>

#include "orvanta/platform/image/Bitmap.h"

namespace OrvantaPlatform {

// QR codes through libqrencode: the bytes in 8-bit mode at error-correction
// level M, the smallest version that holds them.
class QRCodeEncoder {
 public:
  // White modules around the symbol on each side, as the standard asks.
  static constexpr unsigned kQuietZone = 4;

  QRCodeEncoder() = delete;

  // A gray bitmap (0 dark, 255 light) in which each module, quiet zone
  // included, is scale by scale pixels; its side is scale times the symbol's
  // width plus twice the quiet zone. Nothing for empty input, input too long
  // for a QR code, or a scale of 0 or one that makes the side
  // longer than 65535 pixels.
  static std::optional<Bitmap> encode(std::string_view bytes, unsigned scale);
};

}  // namespace OrvantaPlatform
