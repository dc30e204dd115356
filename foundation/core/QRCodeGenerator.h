#pragma once

#include <optional>
#include <string_view>

#include "orvanta/platform/image/Bitmap.h"

namespace OrvantaCore {

// Draws QR codes: the text's ASCII bytes at error-correction level M, each
// module 10 by 10 pixels. The module count includes the quiet zone of four
// modules on each side, so the image's side is exactly 10 times the module
// count. Runs on the caller's thread.
class QRCodeGenerator {
 public:
  static constexpr unsigned kScale = 10;

  QRCodeGenerator() = default;
  virtual ~QRCodeGenerator() = default;

  // A gray bitmap (write it with OrvantaPlatform::PngCodec::encode), or
  // nothing when the text holds a character outside ASCII, is empty, or is
  // too long for a QR code.
  virtual std::optional<OrvantaPlatform::Bitmap> generateQRCode(std::string_view text) const;
};

}  // namespace OrvantaCore
