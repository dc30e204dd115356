#pragma once

#include <memory>

#include "orvanta/api/FeatureFlagsAPILoader.h"
#include "orvanta/featureflags/FeatureFlagsReader.h"

namespace OrvantaFeatureFlag {

// The remote reader over the service's loader: the coded form the loader
// delivers is read with the JSON coder. Whatever the service sends is a
// success; keeping only fresh sets is the local store's concern. Answers on
// the API manager's response queue.
class FeatureFlagsAPIReader final : public FeatureFlagsReader {
 public:
  explicit FeatureFlagsAPIReader(std::shared_ptr<const OrvantaAPI::FeatureFlagsAPILoader> loader)
      : loader_(std::move(loader)) {}

  void loadFeatureFlags(LoadCompletion completion) override;
  bool answersNeedCurrentThread() const override;

 private:
  const std::shared_ptr<const OrvantaAPI::FeatureFlagsAPILoader> loader_;
};

}  // namespace OrvantaFeatureFlag
