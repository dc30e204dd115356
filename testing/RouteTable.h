#pragma once

// What the service areas (testing/areas/) register with the emulator: for
// each kind of host, routes as method, path pattern and handler, filters that
// may answer before the routes, the API resources that GET requests and
// expansions resolve, and the host names served.
//
// A pattern is a path with {name} captures. A capture takes the characters up
// to the next character the pattern names (at the pattern's end: up to a '!'
// or the end of the path), possibly none; the pattern "*" matches every path.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/platform/data/Value.h"
#include "orvanta/testing/HttpServer.h"
#include "orvanta/testing/ServiceResponses.h"

namespace OrvantaTesting {

using PathCaptures = std::map<std::string, std::string, std::less<>>;

std::optional<PathCaptures> matchPathPattern(std::string_view pattern, std::string_view path);

// Who sent an API request, once the API's filter let it in.
struct Caller {
  bool signedRequest = false;
  bool apiKey = false;
  std::string user;  // from an access token
  std::string token;
  std::string permissions;
};

struct RouteCall {
  HttpRequest& request;
  // The path the patterns saw: percent-decoded for the API, as sent otherwise.
  std::string path;
  PathCaptures captures;
  Caller caller;

  // The capture of that name; empty when the pattern has none.
  const std::string& operator[](std::string_view name) const;
};

using RouteHandler = std::function<HttpResponse(RouteCall& call)>;
// Runs before the routes of its kind of host; an answer ends the request.
using RouteFilter = std::function<std::optional<HttpResponse>(RouteCall& call)>;

// An API object as GET requests and expansions see it.
struct ResolvedResource {
  bool found = false;
  std::string locator;
  Value value;
  std::string owner;
  bool isPublic = false;
};
// captures of the resource's pattern; args: the request's or the expansion's arguments.
using ResourceResolver =
    std::function<ResolvedResource(const PathCaptures& captures, const OrvantaPlatform::Map& args)>;

class RouteTable {
 public:
  struct Route {
    std::vector<std::string> methods;  // empty: every method
    std::string pattern;
    RouteHandler handler;
  };
  struct Resource {
    std::string pattern;  // on the decoded path, "!action" included
    ResourceResolver resolver;
  };
  struct Match {
    const Route* route = nullptr;
    PathCaptures captures;
    bool pathMatched = false;  // some route has the path, maybe not for this method
  };

  // Routes are tried in the order added; the first whose pattern and method
  // match answers.
  void add(ServiceFamily family, std::vector<std::string> methods, std::string pattern,
           RouteHandler handler);
  void addFilter(ServiceFamily family, RouteFilter filter);
  // GET and HEAD of the path answer the resource; other methods 405 when it
  // exists, else 404. Expansions resolve through the same table.
  void addResource(std::string pattern, ResourceResolver resolver);
  // Requests with this Host header go to the routes of `family`; the host is
  // named in the server certificate and routed by Emulator::connectTo().
  void addHost(std::string host, ServiceFamily family);

  Match find(ServiceFamily family, std::string_view method, std::string_view path) const;
  const std::vector<RouteFilter>& filters(ServiceFamily family) const;
  const Resource* findResource(std::string_view path, PathCaptures& captures) const;
  std::optional<ServiceFamily> familyOfHost(std::string_view host) const;
  // In the order added.
  const std::vector<std::pair<std::string, ServiceFamily>>& hosts() const { return hosts_; }

 private:
  struct Family {
    std::vector<Route> routes;
    std::vector<RouteFilter> filters;
  };
  std::map<ServiceFamily, Family> families_;
  std::vector<Resource> resources_;
  std::vector<std::pair<std::string, ServiceFamily>> hosts_;
};

}  // namespace OrvantaTesting
