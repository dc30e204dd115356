// The keychain store's item values: archived dictionaries of strings,
// numbers and data, as another program may have left them.

#include "orvanta/foundation/core/TQKeychainWrapper.h"
#include "orvanta/testing/fuzz/FuzzSupport.h"

using OrvantaCore::TQKeychainWrapper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = OrvantaFuzz::propertyListInput(data, size);
  if (!input) return 0;
  auto map = TQKeychainWrapper::unarchive(*input);
  if (!map || OrvantaFuzz::valueCount(OrvantaPlatform::Value(*map)) > 10000) return 0;
  // A dictionary read from an item is written back unchanged.
  auto archived = TQKeychainWrapper::archive(*map);
  OrvantaFuzz::check(archived.has_value(), "an item's dictionary archives");
  auto again = TQKeychainWrapper::unarchive(*archived);
  OrvantaFuzz::check(again.has_value(), "a written item unarchives");
  OrvantaFuzz::check(OrvantaFuzz::samePropertyListValue(OrvantaPlatform::Value(*again),
                                                        OrvantaPlatform::Value(*map)),
                     "a written item reads back the same");
  return 0;
}
