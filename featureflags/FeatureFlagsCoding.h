#pragma once

#include "orvanta/featureflags/FeatureFlags.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/data/ValueCoder.h"

namespace OrvantaFeatureFlag {

// The coded form of a set, the same in the service's JSON and in the local
// property list: {"Date": <the coder's date>, "Flags": {<raw key>: <value>}}.
// The shelf life is not coded.
OrvantaPlatform::Value codedFeatureFlags(const FeatureFlags& flags);
OrvantaPlatform::Result<OrvantaPlatform::Data> encodeFeatureFlags(
    const FeatureFlags& flags, const OrvantaPlatform::ValueCoder& coder);

// A missing or malformed "Flags" fails with the decoder's error; a missing or
// unreadable "Date" becomes now; unknown keys are skipped without a word and
// an unreadable value with one error line naming its key.
OrvantaPlatform::Result<FeatureFlags> decodeFeatureFlags(const OrvantaPlatform::Value& coded,
                                                         const OrvantaPlatform::ValueCoder& coder);
OrvantaPlatform::Result<FeatureFlags> decodeFeatureFlags(const OrvantaPlatform::Data& data,
                                                         const OrvantaPlatform::ValueCoder& coder);

}  // namespace OrvantaFeatureFlag
