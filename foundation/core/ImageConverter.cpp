#include "orvanta/foundation/core/ImageConverter.h"

#include <cstddef>
#include <utility>

#include "orvanta/foundation/core/Logger.h"
#include "orvanta/platform/image/ImageCodec.h"
#include "orvanta/platform/image/JpegCodec.h"
#include "orvanta/platform/storage/FileIO.h"

namespace OrvantaCore {

using OrvantaPlatform::Data;
using OrvantaPlatform::UniformType;

namespace {

// Full quality, the rendering's lossy-compression quality of 1.0.
constexpr int kJPEGQuality = 100;
// Input files larger than this are not read.
constexpr std::size_t kMaxInputFileBytes = std::size_t{1} << 30;

bool isJPEGTarget(const UniformType& type) {
  return type.conformsTo(UniformType::jpeg());
}

// Runs work on the conversion queue and returns its result; on that queue
// already, runs it in place (waiting on itself would never end).
template <class F>
auto onConversionQueue(F&& work) -> decltype(work()) {
  const auto queue = ImageConverter::conversionQueue();
  if (queue->isCurrent()) return work();
  return queue->syncResult(std::forward<F>(work));
}

}  // namespace

OrvantaPlatform::DispatchQueuePtr ImageConverter::conversionQueue() {
  // Built on the first call and then shared by every caller; a queue per call would let
  // conversions overlap and make the isCurrent() test miss.
  static const auto queue = OrvantaPlatform::DispatchQueue::makeSerial(kQueueLabel);
  return queue;
}

std::optional<Data> ImageConverter::convertImage(const Data& data, const UniformType& type) {
  return onConversionQueue([&]() -> std::optional<Data> {
    if (!isJPEGTarget(type)) return std::nullopt;
    return convertToJPEG(data);
  });
}

void ImageConverter::convertImage(Data data, UniformType type, Completion completion) {
  // The block may run after this call has returned, so it takes ownership of its inputs by move,
  // where the waiting forms can capture by reference.
  conversionQueue()->async(
      [data = std::move(data), type = std::move(type), completion = std::move(completion)] {
        std::optional<Data> result;
        if (isJPEGTarget(type)) result = convertToJPEG(data);
        // Reached on failure too: a refused type or undecodable data arrives as an empty optional.
        if (completion) completion(std::move(result));
      });
}

bool ImageConverter::convertImage(const OrvantaPlatform::URL& input, const UniformType& type,
                                  const OrvantaPlatform::URL& output) {
  return onConversionQueue([&] {
    if (!isJPEGTarget(type) || !input.isFileURL() || !output.isFileURL()) return false;
    auto bytes = OrvantaPlatform::readFileContents(input.path(), kMaxInputFileBytes);
    if (!bytes) {
      log().error(DefaultLogs::global, "Cannot convert the image: %@", bytes.error());
      return false;
    }
    return convertToJPEG(bytes.value(), output);
  });
}

std::optional<Data> ImageConverter::convertToJPEG(const Data& data) {
  auto bitmap = OrvantaPlatform::ImageCodec::decode(data);
  if (!bitmap) return std::nullopt;
  auto jpeg = OrvantaPlatform::JpegCodec::encode(bitmap.value(), kJPEGQuality);
  if (!jpeg) return std::nullopt;
  return std::move(jpeg).value();
}

bool ImageConverter::convertToJPEG(const Data& data, const OrvantaPlatform::URL& output) {
  auto jpeg = convertToJPEG(data);
  // The && skips the write when encoding gave nothing, so an existing output file is then left
  // alone.
  return jpeg && OrvantaPlatform::writeFileAtomically(output.path(), *jpeg).ok();
}

}  // namespace OrvantaCore
