/*
 * Turns away non-ASCII text before the platform encoder draws it.
 */
#include "orvanta/foundation/core/QRCodeGenerator.h"

#include <algorithm>

#include "orvanta/platform/image/QRCodeEncoder.h"

namespace OrvantaCore {

std::optional<OrvantaPlatform::Bitmap> QRCodeGenerator::generateQRCode(
    std::string_view text) const {
  // Where char is signed, a byte such as 0xC3 is negative without the cast.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
    return std::nullopt;
  return OrvantaPlatform::QRCodeEncoder::encode(text, kScale);
}

}  // namespace OrvantaCore
