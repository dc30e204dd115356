#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/featureflags/FeatureFlag.h"
#include "orvanta/foundation/core/Perishable.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaFeatureFlag {

// A dated set of flags, fresh for its shelf life after its creation date.
class FeatureFlags final : public OrvantaCore::Perishable {
 public:
  static constexpr double kShelfLife = 3600;

  // The creation date is kept to whole microseconds, the finest a property
  // list's date keeps, so that a set reads back equal from either coded form.
  explicit FeatureFlags(FeatureFlagDictionary flags = {},
                        OrvantaPlatform::Date creationDate = OrvantaPlatform::Date::now(),
                        double shelfLife = kShelfLife);

  static OrvantaPlatform::Date wholeMicroseconds(OrvantaPlatform::Date date);

  const FeatureFlagDictionary& flags() const { return flags_; }
  OrvantaPlatform::Date creationDate() const override { return creationDate_; }
  double shelfLife() const override { return shelfLife_; }

  std::size_t count() const { return flags_.size(); }
  std::vector<FeatureFlagKey> keys() const;
  std::optional<FeatureFlagValue> operator[](FeatureFlagKey key) const;

  // FeatureFlags(flags: ["<raw key>": <value>, ...], creationDate: <UTC date>, shelfLife: <s>)
  std::string description() const;

  bool operator==(const FeatureFlags& other) const {
    return flags_ == other.flags_ && creationDate_ == other.creationDate_ &&
           shelfLife_ == other.shelfLife_;
  }

 private:
  FeatureFlagDictionary flags_;
  OrvantaPlatform::Date creationDate_;
  double shelfLife_;
};

}  // namespace OrvantaFeatureFlag
