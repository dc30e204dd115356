#pragma once

// The duplicate check: which of the user's images (optionally below one of
// the user's nodes) have the MD5 digests asked about.

#include "testing/ServiceArea.h"

namespace OrvantaTesting {

class DuplicateCheckArea : public ServiceArea {
 public:
  using ServiceArea::ServiceArea;
  void addRoutes(RouteTable& routes) override;

 private:
  HttpResponse imageSignature(RouteCall& call);
};

}  // namespace OrvantaTesting
