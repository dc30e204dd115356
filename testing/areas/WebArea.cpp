/*
 * Serves one fixed HTML page on two hosts, with a filter that turns away other host names.
 */
#include "orvanta/testing/areas/WebArea.h"

namespace OrvantaTesting {

void WebArea::addRoutes(RouteTable& routes) {
  routes.addHost(service_.secureHost, ServiceFamily::Web);
  routes.addHost(service_.wwwHost, ServiceFamily::Web);
  // Returning std::nullopt means the filter has no answer of its own, leaving the request to the
  // route.
  routes.addFilter(ServiceFamily::Web, [this](RouteCall& call) -> std::optional<HttpResponse> {
    std::string host = call.request.host();
    if (host != service_.secureHost && host != service_.wwwHost) {
      return textResponse(421, "unknown host\n", "text/plain");
    }
    return std::nullopt;
  });
  routes.add(ServiceFamily::Web, {"GET", "HEAD"}, "*", [](RouteCall&) {
    return textResponse(200, "<!DOCTYPE html><html><body><h1>Orvanta</h1></body></html>\n",
                        "text/html; charset=utf-8");
  });
}

}  // namespace OrvantaTesting
