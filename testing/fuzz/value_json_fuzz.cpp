// Service answers as JSON: Value::fromJSON and the SDK's object reading.

#include "orvanta/platform/data/Value.h"
#include "orvanta/sdk/DataExtensions.h"
#include "orvanta/testing/fuzz/FuzzSupport.h"

using OrvantaPlatform::Value;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = OrvantaFuzz::bytes(data, size);
  auto parsed = Value::fromJSON(input);
  auto object = OrvantaSDK::toJSON(input);
  OrvantaFuzz::check(object.has_value() == (parsed && parsed->isMap()),
                     "toJSON yields a map exactly when the text is a JSON object");
  if (!parsed) {
    OrvantaFuzz::check(parsed.error()->domain == OrvantaPlatform::kValueErrorDomain,
                       "a JSON failure carries the value error domain");
    return 0;
  }
  if (object) OrvantaFuzz::check(Value(*object) == *parsed, "toJSON keeps the parsed object");

  // What is written from a parsed value reads back as the same value.
  for (bool pretty : {false, true}) {
    auto again = Value::fromJSON(parsed->toJSON(pretty));
    OrvantaFuzz::check(again.ok(), "written JSON parses");
    OrvantaFuzz::check(*again == *parsed, "written JSON reads back as the same value");
  }
  return 0;
}
