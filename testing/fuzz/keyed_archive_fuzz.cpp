// Keyed archives read from disk or the keychain: plain values and custom
// objects, under the secure class allow-lists.

#include <set>
#include <string>

#include "orvanta/platform/data/KeyedArchive.h"
#include "orvanta/testing/fuzz/FuzzSupport.h"

using OrvantaPlatform::KeyedArchive;

namespace {

const std::set<std::string> kPlainClasses{"NSDictionary", "NSArray", "NSString",
                                          "NSNumber",     "NSData",  "NSDate"};
const std::set<std::string> kCustomClasses{"ComponentFileTypes"};

// Round trips are checked on values small enough to archive again quickly;
// shared references can make a short archive expand a great deal.
constexpr std::size_t kRoundTripLimit = 10000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = OrvantaFuzz::propertyListInput(data, size);
  if (!input) return 0;

  auto plain = KeyedArchive::unarchive(*input, kPlainClasses);
  if (!plain) {
    OrvantaFuzz::check(plain.error()->domain == KeyedArchive::kErrorDomain,
                       "an unarchive failure carries the archive error domain");
  } else if (OrvantaFuzz::valueCount(*plain) <= kRoundTripLimit) {
    // What unarchives archives again and reads back the same.
    auto archived = KeyedArchive::archive(*plain);
    OrvantaFuzz::check(archived.ok(), "an unarchived value archives");
    auto again = KeyedArchive::unarchive(*archived, kPlainClasses);
    OrvantaFuzz::check(again.ok(), "a written archive unarchives");
    OrvantaFuzz::check(OrvantaFuzz::samePropertyListValue(*again, *plain),
                       "a written archive reads back the same");
  }
  // A narrower allow-list never lets more through.
  if (KeyedArchive::unarchive(*input, {"NSString", "NSNumber"}))
    OrvantaFuzz::check(plain.ok(), "a narrower allow-list is stricter");

  auto object = KeyedArchive::unarchiveObject(*input, kCustomClasses, kPlainClasses);
  if (!object) {
    OrvantaFuzz::check(object.error()->domain == KeyedArchive::kErrorDomain,
                       "an object unarchive failure carries the archive error domain");
    return 0;
  }
  OrvantaFuzz::check(!object->classes.empty(), "an unarchived object has a class");
  std::size_t count = 0;
  for (const auto& [key, member] : object->members) count += OrvantaFuzz::valueCount(member);
  if (count > kRoundTripLimit || object->classes.front().empty()) return 0;
  auto archived = KeyedArchive::archiveObject(*object);
  OrvantaFuzz::check(archived.ok(), "an unarchived object archives");
  auto again = KeyedArchive::unarchiveObject(*archived, kCustomClasses, kPlainClasses);
  OrvantaFuzz::check(again.ok(), "a written object unarchives");
  OrvantaFuzz::check(again->classes == object->classes, "a written object keeps its classes");
  OrvantaFuzz::check(OrvantaFuzz::samePropertyListValue(OrvantaPlatform::Value(again->members),
                                                        OrvantaPlatform::Value(object->members)),
                     "a written object keeps its members");
  return 0;
}
