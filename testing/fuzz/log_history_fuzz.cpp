// The logger's archived history, read from the user defaults at start.

#include "orvanta/foundation/core/LogMessage.h"
#include "orvanta/testing/fuzz/FuzzSupport.h"

using OrvantaCore::LogMessage;

// Equality is judged on decoded entries, not on bytes, so the encoder may write a different form
// than the input had.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = LogMessage::decodeList(OrvantaFuzz::bytes(data, size));
  if (!list) return 0;
  auto encoded = LogMessage::encodeList(*list);
  OrvantaFuzz::check(encoded.ok(), "a read history can be written");
  auto again = LogMessage::decodeList(*encoded);
  OrvantaFuzz::check(again.ok(), "a written history reads back");
  // Sizes have to agree before the loop, which uses one index for both lists.
  OrvantaFuzz::check(again->size() == list->size(), "a written history keeps every entry");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& a = (*list)[i];
    const auto& b = (*again)[i];
    OrvantaFuzz::check(a.message == b.message && a.category == b.category && a.type == b.type,
                       "a written history keeps each entry's text and type");
    // Dates are wrapped as property-list values and compared by that helper, while text, category
    // and type use plain equality.
    OrvantaFuzz::check(OrvantaFuzz::samePropertyListValue(OrvantaPlatform::Value(a.date),
                                                          OrvantaPlatform::Value(b.date)),
                       "a written history keeps each entry's date");
  }
  return 0;
}
