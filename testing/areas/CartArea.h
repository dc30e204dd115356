#pragma once

// The signed-in user's cart, or a "Response" a test sets.

#include <optional>

#include "orvanta/testing/ServiceArea.h"

namespace OrvantaTesting {

class CartArea : public ServiceArea {
 public:
  using ServiceArea::ServiceArea;
  void addRoutes(RouteTable& routes) override;

  // The "Response" of every cart answer; a null Value restores the user's
  // own cart.
  void setResponse(Value response);

 private:
  HttpResponse cart(RouteCall& call);

  std::optional<Value> override_;
};

}  // namespace OrvantaTesting
