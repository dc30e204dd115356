#pragma once

// The feature flags: the "Flags" a test sets (any values, unknown keys and
// nulls included), filtered by the "prefix" parameter when there is one, with
// their "Date" (a fixed one, or the time of the request). A test may also
// make the answer lack a part, as a faulty service would.

#include <optional>

#include "orvanta/testing/ServiceArea.h"

namespace OrvantaTesting {

class FeatureFlagsArea : public ServiceArea {
 public:
  using ServiceArea::ServiceArea;
  void addRoutes(RouteTable& routes) override;

  // What the answer's "Response" holds.
  enum class Answer {
    complete,       // "FeatureFlagsRoot": {"Date", "Flags"}
    withoutRoot,    // no "FeatureFlagsRoot"
    rootNotObject,  // "FeatureFlagsRoot" is a string
    withoutFlags,   // "FeatureFlagsRoot": {"Date"}
    withoutDate,    // "FeatureFlagsRoot": {"Flags"}
  };

  void setFlags(Value flags, std::optional<double> dateSince2001);
  void setAnswer(Answer answer) { answer_ = answer; }

 private:
  HttpResponse flags(RouteCall& call);

  Value flags_ = OrvantaPlatform::Map{};
  std::optional<double> date_;
  Answer answer_ = Answer::complete;
};

}  // namespace OrvantaTesting
