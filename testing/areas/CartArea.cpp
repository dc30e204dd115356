/*
 * Answers cart requests from the caller's user record. A body stored by setResponse, while there
 * is one, takes the place of the one built from the record at each request.
 */
#include "orvanta/testing/areas/CartArea.h"

namespace OrvantaTesting {

using OrvantaPlatform::Map;

void CartArea::addRoutes(RouteTable& routes) {
  routes.add(ServiceFamily::API, {"GET", "HEAD"}, "/api/v2/cart",
             [this](RouteCall& call) { return cart(call); });
}

void CartArea::setResponse(Value response) {
  if (response.isNull()) {
    override_.reset();
  } else {
    override_ = std::move(response);
  }
}

HttpResponse CartArea::cart(RouteCall& call) {
  UserRecord* user = service_.state.user(call.caller.user);
  // Comes before the override, so a caller without a user record gets 401 even while a test has
  // set a response.
  if (!user) return envelope(call.request, 401, messageFor(401));
  if (override_) return envelope(call.request, 200, messageFor(200), *override_);
  Value cart = Map{{"Uri", "/api/v2/cart"},
                   {"ItemCount", user->cartItemCount},
                   {"WebUri", "https://" + service_.secureHost + "/cart"}};
  return envelope(call.request, 200, messageFor(200),
                  Value(Map{{"Uri", "/api/v2/cart"}, {"Cart", cart}}));
}

}  // namespace OrvantaTesting
