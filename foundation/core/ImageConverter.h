#pragma once

#include <functional>
#include <optional>

#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/data/UniformType.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/net/URL.h"

namespace OrvantaCore {

// Re-encodes images (JPEG, PNG or camera raw) as JPEG at full quality,
// keeping their ICC profile. Every conversion runs on one serial queue,
// "Image Conversion Queue", in the order submitted. A target type that does
// not conform to public.jpeg gives nothing, without decoding.
class ImageConverter {
 public:
  using Completion = std::function<void(std::optional<OrvantaPlatform::Data>)>;

  static constexpr const char* kQueueLabel = "Image Conversion Queue";

  ImageConverter() = delete;

  // Waits for the conversion. Called on the conversion queue itself (from a
  // completion), it converts there and then instead of waiting on itself.
  static std::optional<OrvantaPlatform::Data> convertImage(
      const OrvantaPlatform::Data& data, const OrvantaPlatform::UniformType& type);
  // Returns at once; completion runs once, on the conversion queue.
  static void convertImage(OrvantaPlatform::Data data, OrvantaPlatform::UniformType type,
                           Completion completion);
  // Reads the input file whole and writes the JPEG file (through a temporary
  // file and a rename); true when it was written. Waits like the data form.
  static bool convertImage(const OrvantaPlatform::URL& input,
                           const OrvantaPlatform::UniformType& type,
                           const OrvantaPlatform::URL& output);

  static OrvantaPlatform::DispatchQueuePtr conversionQueue();

 private:
  static std::optional<OrvantaPlatform::Data> convertToJPEG(const OrvantaPlatform::Data& data);
  static bool convertToJPEG(const OrvantaPlatform::Data& data, const OrvantaPlatform::URL& output);
};

}  // namespace OrvantaCore
