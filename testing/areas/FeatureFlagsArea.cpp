#include "orvanta/testing/areas/FeatureFlagsArea.h"

#include "orvanta/testing/RequestParameters.h"

namespace OrvantaTesting {

using OrvantaPlatform::Map;

void FeatureFlagsArea::addRoutes(RouteTable& routes) {
  routes.add(ServiceFamily::API, {"GET", "HEAD"}, "/api/v2/featureflags",
             [this](RouteCall& call) { return flags(call); });
}

void FeatureFlagsArea::setFlags(Value flags, std::optional<double> dateSince2001) {
  flags_ = std::move(flags);
  date_ = dateSince2001;
}

HttpResponse FeatureFlagsArea::flags(RouteCall& call) {
  std::string prefix = queryValue(call.request.query, "prefix");
  Map flags;
  if (const Map* all = flags_.asMap()) {
    for (const auto& [key, value] : *all) {
      // An empty prefix matches every key.
      if (key.compare(0, prefix.size(), prefix) == 0) flags.set(key, value);
    }
  }
  // Without a fixed date the current time is used, shifted to the 2001 epoch in which setFlags
  // takes its date.
  double date = date_.value_or(nowSeconds() - OrvantaPlatform::Date::kReferenceDateOffset);
  Map root;
  if (answer_ != Answer::withoutDate) root.set("Date", date);
  if (answer_ != Answer::withoutFlags) root.set("Flags", std::move(flags));
  Map response{{"Uri", "/api/v2/featureflags"}};
  // For withoutRoot neither branch runs, and the response holds only its "Uri".
  if (answer_ == Answer::rootNotObject)
    response.set("FeatureFlagsRoot", "unavailable");
  else if (answer_ != Answer::withoutRoot)
    response.set("FeatureFlagsRoot", std::move(root));
  return envelope(call.request, 200, messageFor(200), Value(std::move(response)));
}

}  // namespace OrvantaTesting
