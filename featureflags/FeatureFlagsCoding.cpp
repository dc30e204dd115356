/*
 * Translates between a flag set and its coded map, and between that map and bytes through
 * whichever coder the caller passes. Both byte forms go by way of the map, so the JSON and
 * property list paths share one set of rules. Since the shelf life is not written, a decoded set
 * takes the default of 3600 s.
 */
#include "orvanta/featureflags/FeatureFlagsCoding.h"

#include <string>

#include "orvanta/foundation/core/Logger.h"
#include "orvanta/model/Decoding.h"

namespace OrvantaFeatureFlag {

using OrvantaModel::DecodingError;
using OrvantaPlatform::Map;
using OrvantaPlatform::Value;

namespace {

constexpr const char* kDateKey = "Date";
constexpr const char* kFlagsKey = "Flags";

}  // namespace

Value codedFeatureFlags(const FeatureFlags& flags) {
  Map coded;
  for (const auto& [key, value] : flags.flags())
    coded.set(std::string(rawValue(key)), encodeFeatureFlagValue(value));
  return Value(Map{{kDateKey, Value(flags.creationDate())}, {kFlagsKey, Value(std::move(coded))}});
}

OrvantaPlatform::Result<OrvantaPlatform::Data> encodeFeatureFlags(
    const FeatureFlags& flags, const OrvantaPlatform::ValueCoder& coder) {
  return coder.encode(codedFeatureFlags(flags));
}

OrvantaPlatform::Result<FeatureFlags> decodeFeatureFlags(const Value& coded,
                                                         const OrvantaPlatform::ValueCoder& coder) {
  if (!coded.isMap())
    return OrvantaModel::makeDecodingError(DecodingError::typeMismatch, "",
                                           "Expected to decode a dictionary.");
  const Value* flags = coded.get(kFlagsKey);
  // An explicit null counts as missing: {"Flags": null} gives keyNotFound, while {"Flags": 3}
  // gives typeMismatch below.
  if (!flags || flags->isNull())
    return OrvantaModel::makeDecodingError(DecodingError::keyNotFound, kFlagsKey,
                                           "No value associated with key \"Flags\".");
  if (!flags->isMap())
    return OrvantaModel::makeDecodingError(DecodingError::typeMismatch, kFlagsKey,
                                           "Expected to decode a dictionary for \"Flags\".");

  const Value* date = coded.get(kDateKey);
  // The coder reads the date because its coded form depends on the format.
  std::optional<OrvantaPlatform::Date> creationDate = date ? coder.date(*date) : std::nullopt;

  FeatureFlagDictionary decoded;
  for (const auto& [name, item] : *flags->asMap()) {
    auto key = featureFlagKey(name);
    if (!key) continue;
    // The path, such as Flags.apps.ios.test-int, tells the value decoder where the item sits.
    auto value = decodeFeatureFlagValue(item, std::string(kFlagsKey) + "." + name);
    if (!value) {
      OrvantaCore::log().error(OrvantaCore::DefaultLogs::global,
                               "Failed to decode feature flags JSON for key: %@", name);
      // One unreadable value costs only its own flag; the rest of the set is still delivered.
      continue;
    }
    decoded.insert_or_assign(*key, std::move(value).value());
  }
  // A set without a readable date starts its full shelf life at the moment of decoding.
  return FeatureFlags(std::move(decoded), creationDate.value_or(OrvantaPlatform::Date::now()));
}

OrvantaPlatform::Result<FeatureFlags> decodeFeatureFlags(const OrvantaPlatform::Data& data,
                                                         const OrvantaPlatform::ValueCoder& coder) {
  auto coded = coder.decode(data);
  // The coder's own error passes through unchanged, ahead of any check of the map's shape.
  if (!coded) return coded.error();
  return decodeFeatureFlags(*coded, coder);
}

}  // namespace OrvantaFeatureFlag
