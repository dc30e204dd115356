#include "orvanta/testing/RouteTable.h"

#include <algorithm>

#include "orvanta/platform/base/TextUtilities.h"

namespace OrvantaTesting {

std::optional<PathCaptures> matchPathPattern(std::string_view pattern, std::string_view path) {
  PathCaptures captures;
  if (pattern == "*") return captures;
  std::size_t p = 0, s = 0;
  while (p < pattern.size()) {
    if (pattern[p] != '{') {
      if (s >= path.size() || path[s] != pattern[p]) return std::nullopt;
      ++p;
      ++s;
      continue;
    }
    std::size_t close = pattern.find('}', p);
    if (close == std::string_view::npos) return std::nullopt;
    std::string name(pattern.substr(p + 1, close - p - 1));
    p = close + 1;
    // A placeholder runs to the first occurrence of the character after it, or of '!' when it ends
    // the pattern. "/a/{k}" takes "x/y" from "/a/x/y" but fails on "/a/x!z", where "!z" is left
    // over; "/a/{k}!z" matches that with k = "x". A capture may be empty.
    char stop = p < pattern.size() ? pattern[p] : '!';
    std::size_t end = path.find(stop, s);
    if (end == std::string_view::npos) {
      if (p < pattern.size()) return std::nullopt;
      end = path.size();
    }
    captures[name] = std::string(path.substr(s, end - s));
    s = end;
  }
  if (s != path.size()) return std::nullopt;
  return captures;
}

const std::string& RouteCall::operator[](std::string_view name) const {
  static const std::string kNone;
  auto it = captures.find(name);
  return it == captures.end() ? kNone : it->second;
}

void RouteTable::add(ServiceFamily family, std::vector<std::string> methods, std::string pattern,
                     RouteHandler handler) {
  families_[family].routes.push_back({std::move(methods), std::move(pattern), std::move(handler)});
}

void RouteTable::addFilter(ServiceFamily family, RouteFilter filter) {
  families_[family].filters.push_back(std::move(filter));
}

void RouteTable::addResource(std::string pattern, ResourceResolver resolver) {
  resources_.push_back({std::move(pattern), std::move(resolver)});
}

void RouteTable::addHost(std::string host, ServiceFamily family) {
  hosts_.emplace_back(std::move(host), family);
}

RouteTable::Match RouteTable::find(ServiceFamily family, std::string_view method,
                                   std::string_view path) const {
  Match match;
  auto it = families_.find(family);
  if (it == families_.end()) return match;
  for (const Route& route : it->second.routes) {
    auto captures = matchPathPattern(route.pattern, path);
    if (!captures) continue;
    // Set before the method test, so a result with pathMatched but no route means that the path is
    // known and the method is not. An empty method list accepts any method.
    match.pathMatched = true;
    if (!route.methods.empty() &&
        std::find(route.methods.begin(), route.methods.end(), method) == route.methods.end()) {
      continue;
    }
    // Points into the table's own list, so the table must outlive the match.
    match.route = &route;
    match.captures = std::move(*captures);
    return match;
  }
  return match;
}

const std::vector<RouteFilter>& RouteTable::filters(ServiceFamily family) const {
  static const std::vector<RouteFilter> kNone;
  auto it = families_.find(family);
  return it == families_.end() ? kNone : it->second.filters;
}

const RouteTable::Resource* RouteTable::findResource(std::string_view path,
                                                     PathCaptures& captures) const {
  for (const Resource& resource : resources_) {
    if (auto found = matchPathPattern(resource.pattern, path)) {
      // captures is written on a match alone; otherwise the caller's value stays.
      captures = std::move(*found);
      return &resource;
    }
  }
  return nullptr;
}

std::optional<ServiceFamily> RouteTable::familyOfHost(std::string_view host) const {
  // The whole text is compared, ignoring case, so a port in host must be part of the added name.
  for (const auto& [name, family] : hosts_) {
    if (OrvantaPlatform::equalsIgnoringCase(name, host)) return family;
  }
  return std::nullopt;
}

}  // namespace OrvantaTesting
