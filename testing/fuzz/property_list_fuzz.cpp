// Property lists read from disk (user defaults, bundle information, the file
// keychain): both formats, and writing back what was read.

#include "orvanta/platform/data/PropertyList.h"
#include "orvanta/testing/fuzz/FuzzSupport.h"

using OrvantaPlatform::PropertyList;
using OrvantaPlatform::PropertyListFormat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PropertyListFormat format = PropertyListFormat::XML;
  auto parsed = PropertyList::parse(OrvantaFuzz::bytes(data, size), &format);
  if (!parsed) {
    OrvantaFuzz::check(parsed.error()->domain == OrvantaPlatform::kValueErrorDomain,
                       "a property-list failure carries the value error domain");
    return 0;
  }
  // A value read from a property list can be written in either format and
  // reads back the same.
  for (auto out : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
    auto written = PropertyList::serialize(*parsed, out);
    OrvantaFuzz::check(written.ok(), "a parsed property list can be written");
    PropertyListFormat detected = PropertyListFormat::XML;
    auto again = PropertyList::parse(*written, &detected);
    OrvantaFuzz::check(again.ok(), "a written property list parses");
    OrvantaFuzz::check(detected == out, "the written format is detected");
    const double tolerance = out == PropertyListFormat::XML ? OrvantaFuzz::kXMLDateTolerance
                                                            : OrvantaFuzz::kBinaryDateTolerance;
    OrvantaFuzz::check(OrvantaFuzz::samePropertyListValue(*again, *parsed, tolerance),
                       "a written property list reads back the same");
  }
  return 0;
}
