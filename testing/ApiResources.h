#pragma once

// GET answers of the API's resources, with what a request asks of them:
// "_config", "filter", "filteruri", "expand" (inline or in "Expansions"),
// "args", "multiargs" and "shorturis", resolved through the resources of the
// route table. Called with the service's lock held.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/platform/data/Value.h"
#include "orvanta/testing/RouteTable.h"

namespace OrvantaTesting {

// The "_config" of a request or of one of its expansions.
struct ExpansionConfig {
  std::optional<std::vector<std::string>> filter;
  std::optional<std::vector<std::string>> filterUri;
  bool shortUris = false;
  std::vector<std::pair<std::string, ExpansionConfig>> expand;
  OrvantaPlatform::Map args;

  // Defined in the source: clang cannot yet tell here whether `expand` is
  // default-constructible.
  ExpansionConfig();
};

class ApiResources {
 public:
  explicit ApiResources(const RouteTable& routes) : routes_(routes) {}

  // The resource at uri (percent-encoded, with an optional query of
  // arguments added to args).
  ResolvedResource resolve(const std::string& uri, const OrvantaPlatform::Map& args) const;
  // True when a resource's pattern takes uri, whether or not the object exists.
  bool names(const std::string& uri) const;
  ExpansionConfig requestConfig(const HttpRequest& request, bool& inlineMode) const;
  // Applies filters, then expansions the viewer may see, to object (or to
  // each object of a list).
  void applyConfig(Value& object, const ExpansionConfig& config, bool inlineMode,
                   OrvantaPlatform::Map& expansions, const std::string& viewer,
                   int depth = 0) const;
  // The envelope for a GET of the resource at the decoded path.
  HttpResponse get(const HttpRequest& request, const std::string& path, const Caller& caller) const;

 private:
  const RouteTable& routes_;
};

}  // namespace OrvantaTesting
