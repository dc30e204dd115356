#pragma once

// The feature flags: the "Flags" a test sets, optionally filtered by a key
// prefix, with their "Date" (a fixed one, or the time of the request).

#include <optional>

#include "testing/ServiceArea.h"

namespace OrvantaTesting {

class FeatureFlagsArea : public ServiceArea {
 public:
  using ServiceArea::ServiceArea;
  void addRoutes(RouteTable& routes) override;

  void setFlags(Value flags, std::optional<double> dateSince2001);

 private:
  HttpResponse flags(RouteCall& call);

  Value flags_ = OrvantaPlatform::Map{};
  std::optional<double> date_;
};

}  // namespace OrvantaTesting
