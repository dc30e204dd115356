#pragma once

// The web pages of secure. and www. of the domain: a small HTML page for any
// GET; other hosts get 421.

#include "orvanta/testing/ServiceArea.h"

namespace OrvantaTesting {

class WebArea : public ServiceArea {
 public:
  using ServiceArea::ServiceArea;
  void addRoutes(RouteTable& routes) override;
};

}  // namespace OrvantaTesting
