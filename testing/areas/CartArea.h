#pragma once

// The signed-in user's cart.

#include "testing/ServiceArea.h"

namespace OrvantaTesting {

class CartArea : public ServiceArea {
 public:
  using ServiceArea::ServiceArea;
  void addRoutes(RouteTable& routes) override;

 private:
  HttpResponse cart(RouteCall& call);
};

}  // namespace OrvantaTesting
