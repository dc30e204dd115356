#pragma once

#include <functional>

#include "orvanta/featureflags/FeatureFlagErrors.h"
#include "orvanta/featureflags/FeatureFlags.h"

namespace OrvantaFeatureFlag {

// Something that gives a flag set.
class FeatureFlagsReader {
 public:
  using LoadCompletion = std::function<void(const FeatureFlagsFetchResult&)>;

  virtual ~FeatureFlagsReader() = default;
  // Without a completion the work is done and nothing is reported.
  virtual void loadFeatureFlags(LoadCompletion completion) = 0;
  // True on a thread that must be free before an answer not yet given can
  // come: a wait for the answer there would wait in vain.
  virtual bool answersNeedCurrentThread() const { return false; }
};

// Something that keeps a flag set.
class FeatureFlagsWriter {
 public:
  using SaveCompletion = std::function<void(const FeatureFlagsSaveResult&)>;

  virtual ~FeatureFlagsWriter() = default;
  virtual void save(const FeatureFlags& featureFlags, SaveCompletion completion) = 0;
  void save(const FeatureFlags& featureFlags) { save(featureFlags, nullptr); }
};

// A store that both gives and keeps flag sets.
class FeatureFlagsStore : public FeatureFlagsReader, public FeatureFlagsWriter {
 public:
  using FeatureFlagsWriter::save;
};

}  // namespace OrvantaFeatureFlag
