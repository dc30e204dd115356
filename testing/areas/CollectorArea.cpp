/*
 * Takes tracker events, as a JSON batch in post or as one query string in pixel, and adds them to
 * the shared service state. Both run eventProblem first, add their own underscore fields only once
 * it has passed, and persist once at the end. A filter on the collector's family answers OPTIONS
 * requests and, while down_ is set, gives 503 for the rest.
 */
#include "orvanta/testing/areas/CollectorArea.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace OrvantaTesting {

using OrvantaPlatform::Map;

namespace {

constexpr std::string_view kPayloadSchemaPrefix =
    "iglu:com.snowplowanalytics.snowplow/payload_data/jsonschema/1-0-";

// The fields of an event in the tracker protocol.
const std::set<std::string, std::less<>>& knownFields() {
  static const std::set<std::string, std::less<>> kFields = {
      "tna",    "aid",   "p",      "tv",     "e",       "eid",   "tid",    "dtm",    "stm",
      "rtm",    "ttm",   "tz",     "duid",   "nuid",    "tnuid", "uid",    "vid",    "sid",
      "ip",     "ua",    "url",    "page",   "refr",    "res",   "vp",     "cd",     "ds",
      "cs",     "lang",  "cookie", "ctype",  "fp",      "mac",   "f_pdf",  "f_qt",   "f_realp",
      "f_wma",  "f_dir", "f_fla",  "f_java", "f_gears", "f_ag",  "co",     "cx",     "ue_pr",
      "ue_px",  "se_ca", "se_ac",  "se_la",  "se_pr",   "se_va", "pp_mix", "pp_max", "pp_miy",
      "pp_may", "tr_id", "tr_af",  "tr_tt",  "tr_tx",   "tr_sh", "tr_ci",  "tr_st",  "tr_co",
      "tr_cu",  "ti_id", "ti_sk",  "ti_nm",  "ti_na",   "ti_ca", "ti_pr",  "ti_qu",  "ti_cu",
      "ad_ba",  "ad_ca", "ad_ad",  "ad_uid"};
  return kFields;
}

// Passes the prefix followed by one or more digits and nothing else: an ending of "1-0-4" or
// "1-0-12" is accepted, "1-0-" and "1-0-4a" are not. A text shorter than the prefix already fails
// the comparison, so the substr after it cannot start past the end.
bool isPayloadSchema(const std::string& schema) {
  if (schema.compare(0, kPayloadSchemaPrefix.size(), kPayloadSchemaPrefix) != 0) return false;
  std::string_view addition = std::string_view(schema).substr(kPayloadSchemaPrefix.size());
  return !addition.empty() && std::all_of(addition.begin(), addition.end(), [](char c) {
    // The cast matters because isdigit is undefined for negative values, which a plain char holds
    // for non-ASCII bytes where char is signed.
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// What the tracker protocol finds wrong with one event, if anything.
std::optional<std::string> eventProblem(const Map& event) {
  // No known field starts with an underscore, so an event that brings its own "_method" or
  // "_schema" is refused here and cannot be mistaken for the marks added on storing.
  for (const auto& [key, value] : event) {
    if (!knownFields().count(key)) return "unknown field \"" + key + "\"";
    if (!value.isString()) return "\"" + key + "\" is not a string";
  }
  // Only presence is asked for: an "e" holding an empty string passes. An unknown or non-string
  // field is reported before a missing one.
  for (const char* required : {"e", "p", "tv"}) {
    if (!event.find(required)) return std::string("\"") + required + "\" is missing";
  }
  return std::nullopt;
}

HttpResponse refused(const std::string& problem) {
  return textResponse(400, problem + "\n", "text/plain");
}

}  // namespace

void CollectorArea::addRoutes(RouteTable& routes) {
  routes.addHost(service_.analyticsHost, ServiceFamily::Collector);
  routes.addFilter(ServiceFamily::Collector,
                   [this](RouteCall& call) -> std::optional<HttpResponse> {
                     // Tested before down_, so a preflight request still gets its 200 and headers
                     // while the collector is down.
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
  // This pointer, and the data and events taken from it below, lead into parsed, which has to stay
  // alive and unchanged until the events are copied.
  const Map* envelope = parsed ? parsed->asMap() : nullptr;
  if (!envelope) return refused("payload is not a JSON object");
  const Value* data = envelope->find("data");
  if (!data || !data->asArray()) return refused("payload without data");
  std::string schema = parsed->getString("schema").value_or("");
  if (!isPayloadSchema(schema))
    return refused("payload schema \"" + schema + "\" is not payload_data 1-0-*");
  for (const auto& [key, value] : *envelope) {
    if (key != "schema" && key != "data") return refused("unknown payload field \"" + key + "\"");
  }
  const auto& events = *data->asArray();
  if (events.empty()) return refused("payload without events");
  // The whole batch is checked before the first event is stored. With three events of which the
  // last is bad, the answer names "event 2", counting from zero, and the state keeps none of them.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Map* event = events[i].asMap();
    if (!event) return refused("event " + std::to_string(i) + " is not an object");
    if (auto problem = eventProblem(*event)) {
      return refused("event " + std::to_string(i) + ": " + *problem);
    }
  }
  for (const Value& event : events) {
    // asMap needs no null check here, since the loop above has returned for any event that is not
    // an object. The copy takes the marks and leaves the parsed payload as it was.
    Map stored = *event.asMap();
    stored.set("_method", "POST");
    stored.set("_schema", schema);
    service_.state.addEvent(std::move(stored));
  }
  service_.persist();
  return textResponse(200, "", "text/plain");
}

HttpResponse CollectorArea::pixel(RouteCall& call) {
  Map stored;
  for (auto& [key, value] : parseFormPairs(call.request.query)) stored.set(key, value);
  // A query without pairs ends here too, as "e" is missing. Stored pixel events get no "_schema",
  // because a GET names none.
  if (auto problem = eventProblem(stored)) return refused("event: " + *problem);
  stored.set("_method", "GET");
  service_.state.addEvent(std::move(stored));
  service_.persist();
  return textResponse(200, "", "image/gif");
}

}  // namespace OrvantaTesting
