#pragma once

// A user's upload limits: the service's defaults (image, RAW, sidecar and
// video types with MIME types and magic bytes), or a "Response" a test sets.

#include <optional>
#include <string>

#include "orvanta/testing/ServiceArea.h"

namespace OrvantaTesting {

class UploadLimitsArea : public ServiceArea {
 public:
  using ServiceArea::ServiceArea;
  void addRoutes(RouteTable& routes) override;

  // A null Value restores the defaults.
  void setLimits(Value response);

 private:
  HttpResponse limits(RouteCall& call);
  static Value defaults(const std::string& userName);

  std::optional<Value> override_;
};

}  // namespace OrvantaTesting
