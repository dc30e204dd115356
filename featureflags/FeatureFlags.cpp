#include "orvanta/featureflags/FeatureFlags.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

namespace OrvantaFeatureFlag {

namespace {

std::string utcText(OrvantaPlatform::Date date) {
  // floor, not truncation, keeps the fraction positive before 1970: -0.25 becomes second -1 plus
  // 750000 microseconds.
  double seconds = std::floor(date.secondsSince1970);
  auto micros = static_cast<long>(std::llround((date.secondsSince1970 - seconds) * 1e6));
  // Rounding can fill up the second: a fraction of 0.9999996 rounds to 1000000 microseconds, which
  // six digits can't show, so it carries over.
  if (micros >= 1000000) {
    seconds += 1;
    micros -= 1000000;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%06ld +0000", head, micros);
  return out;
}

}  // namespace

FeatureFlags::FeatureFlags(FeatureFlagDictionary flags, OrvantaPlatform::Date creationDate,
                           double shelfLife)
    : flags_(std::move(flags)),
      creationDate_(wholeMicroseconds(creationDate)),
      shelfLife_(shelfLife) {}

OrvantaPlatform::Date FeatureFlags::wholeMicroseconds(OrvantaPlatform::Date date) {
  const double micros = std::round(date.secondsSince1970 * 1e6);
  // An infinite or not-a-number date, or one so large that the scaling overflows, is kept as it
  // came. Otherwise 1.2345678 becomes 1.234568.
  if (!std::isfinite(micros)) return date;
  return OrvantaPlatform::Date{micros / 1e6};
}

std::vector<FeatureFlagKey> FeatureFlags::keys() const {
  std::vector<FeatureFlagKey> out;
  out.reserve(flags_.size());
  for (const auto& entry : flags_) out.push_back(entry.first);
  return out;
}

// Returns a copy, and nothing for an absent key; unlike the map's own operator[], it never
// inserts.
std::optional<FeatureFlagValue> FeatureFlags::operator[](FeatureFlagKey key) const {
  auto it = flags_.find(key);
  if (it == flags_.end()) return std::nullopt;
  return it->second;
}

std::string FeatureFlags::description() const {
  std::string out = "FeatureFlags(flags: [";
  bool first = true;
  for (const auto& [key, value] : flags_) {
    if (!first) out += ", ";
    first = false;
    out += "\"" + std::string(rawValue(key)) + "\": ";
    out += value.kind() == FeatureFlagValue::Case::string ? "\"" + value.stringValue() + "\""
                                                          : value.stringValue();
  }
  // An empty set prints as [:], the way an empty dictionary is written in Swift.
  if (flags_.empty()) out += ":";
  out += "], creationDate: " + utcText(creationDate_) +
         ", shelfLife: " + FeatureFlagValue::double_(shelfLife_).stringValue() + ")";
  return out;
}

}  // namespace OrvantaFeatureFlag
