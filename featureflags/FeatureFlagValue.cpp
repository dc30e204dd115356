#include "orvanta/featureflags/FeatureFlagValue.h"

#include <charconv>
#include <cmath>

#include "orvanta/model/Decoding.h"

namespace OrvantaFeatureFlag {

namespace {

// The fewest digits that read back as d: in plain decimals from 1e-4 up to
// 1e16, where a whole number keeps its ".0", in exponent form outside.
std::string shortestText(double d) {
  // Ample room: fixed form is limited to magnitudes below 1e16, so either form takes about two
  // dozen characters at most.
  char buf[64];
  const double magnitude = std::fabs(d);
  // Zero is named separately because it lies below 1e-4 and would otherwise print in exponent
  // form.
  const auto format = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)
                          ? std::chars_format::fixed
                          : std::chars_format::scientific;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, format);
  std::string text(buf, ec == std::errc() ? end : buf);
  // 3 prints as "3" and becomes "3.0", while 1e16 prints as "1e+16" and is left alone. Infinities
  // and not-a-number get no suffix.
  if (std::isfinite(d) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string FeatureFlagValue::stringValue() const {
  struct Text {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return shortestText(d); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Text{}, value_);
}

OrvantaPlatform::Value encodeFeatureFlagValue(const FeatureFlagValue& value) {
  return std::visit([](const auto& payload) { return OrvantaPlatform::Value(payload); },
                    value.associatedValue());
}

OrvantaPlatform::Result<FeatureFlagValue> decodeFeatureFlagValue(
    const OrvantaPlatform::Value& value, std::string_view codingPath) {
  if (auto b = value.asBool()) return FeatureFlagValue::boolean(*b);
  if (auto i = value.asInteger()) return FeatureFlagValue::int_(*i);
  // Also an integer above the Int range, as a Double decoding reads it.
  if (value.isNumber()) return FeatureFlagValue::double_(*value.asReal());
  if (const std::string* s = value.asString()) return FeatureFlagValue::string(*s);
  return OrvantaPlatform::toError(FeatureFlagValueError::decoding(
      "Unexpected Feature Flag Value: SingleValueDecodingContainer(codingPath: \"" +
      std::string(codingPath) + "\", holding: " + OrvantaModel::typeName(value) + ")"));
}

}  // namespace OrvantaFeatureFlag

std::size_t std::hash<OrvantaFeatureFlag::FeatureFlagValue>::operator()(
    const OrvantaFeatureFlag::FeatureFlagValue& value) const noexcept {
  const auto& payload = value.associatedValue();
  std::size_t h =
      std::visit([](const auto& p) { return std::hash<std::decay_t<decltype(p)>>{}(p); }, payload);
  // Mixes in the case's index, so that boolean true (index 0) and int 1 (index 2) tend to hash
  // apart even if their payloads hash alike. Equal values share both inputs and so the hash.
  return h ^ (payload.index() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
