#include "testing/areas/CollectorArea.h"

namespace OrvantaTesting {

using OrvantaPlatform::Map;

void CollectorArea::addRoutes(RouteTable& routes) {
  routes.addHost(service_.analyticsHost, ServiceFamily::Collector);
  routes.addFilter(ServiceFamily::Collector,
                   [this](RouteCall& call) -> std::optional<HttpResponse> {
                     if (call.request.method == "OPTIONS") {
                       HttpResponse response = textResponse(200, "", "text/plain");
                       response.setHeader("Access-Control-Allow-Origin", "*");
                       response.setHeader("Access-Control-Allow-Headers", "Content-Type");
                       return response;
                     }
                     if (down_) return textResponse(503, "", "text/plain");
                     return std::nullopt;
                   });
  routes.add(ServiceFamily::Collector, {"POST"}, "/com.snowplowanalytics.snowplow/tp2",
             [this](RouteCall& call) { return post(call); });
  routes.add(ServiceFamily::Collector, {"GET"}, "/i",
             [this](RouteCall& call) { return pixel(call); });
}

HttpResponse CollectorArea::post(RouteCall& call) {
  auto parsed = Value::fromJSON(call.request.body);
  const Value* data = parsed ? parsed->get("data") : nullptr;
  if (!data || !data->asArray()) return textResponse(400, "payload without data\n", "text/plain");
  std::string schema = parsed->getString("schema").value_or("");
  for (const Value& event : *data->asArray()) {
    if (!event.isMap()) continue;
    Map stored = *event.asMap();
    stored.set("_method", "POST");
    stored.set("_schema", schema);
    service_.state.events.push_back(stored);
  }
  service_.persist();
  return textResponse(200, "", "text/plain");
}

HttpResponse CollectorArea::pixel(RouteCall& call) {
  Map stored;
  for (auto& [key, value] : parseFormPairs(call.request.query)) stored.set(key, value);
  stored.set("_method", "GET");
  service_.state.events.push_back(stored);
  service_.persist();
  return textResponse(200, "", "image/gif");
}

}  // namespace OrvantaTesting
