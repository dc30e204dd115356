/*
 * Turns the loader's answer into a fetch result: a loader error becomes an api error with its
 * localized text, a body that does not decode a decode error, and anything else the decoded set.
 */
#include "orvanta/featureflags/FeatureFlagsAPIReader.h"

#include "orvanta/featureflags/FeatureFlagsCoding.h"
#include "orvanta/platform/data/ValueCoder.h"

namespace OrvantaFeatureFlag {

void FeatureFlagsAPIReader::loadFeatureFlags(LoadCompletion completion) {
  // The callback captures the completion alone, so it does not need this reader to outlive the
  // request.
  loader_->loadFeatureFlags([completion = std::move(completion)](
                                const OrvantaPlatform::Result<OrvantaPlatform::Value>& root) {
    // With nobody to tell, decoding would be wasted work.
    if (!completion) return;
    if (!root) {
      completion(FeatureFlagFetchError::api(root.error()->localizedDescription()));
      return;
    }
    auto flags = decodeFeatureFlags(*root, OrvantaPlatform::JSONCoder());
    if (!flags) {
      completion(FeatureFlagFetchError::decode("Failed to decode JSON to FeatureFlags."));
      return;
    }
    completion(*flags);
  });
}

bool FeatureFlagsAPIReader::answersNeedCurrentThread() const {
  return loader_->isAnswerQueueCurrent();
}

}  // namespace OrvantaFeatureFlag
