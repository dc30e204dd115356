#include "orvanta/testing/ApiResources.h"

#include <algorithm>

#include "orvanta/testing/OAuthVerifier.h"

namespace OrvantaTesting {

ExpansionConfig::ExpansionConfig() = default;

using OrvantaPlatform::Array;
using OrvantaPlatform::Map;

namespace {

// Items that are not strings are dropped, and a value that is not an array gives an empty list.
std::vector<std::string> stringList(const Value& v) {
  std::vector<std::string> out;
  if (const Array* list = v.asArray()) {
    for (const Value& item : *list) {
      if (const std::string* s = item.asString()) out.push_back(*s);
    }
  }
  return out;
}

// Empty items are skipped, so "a,,b," gives a and b. After a trailing comma start equals the
// text's size, which substr still accepts.
std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? text.npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void mergeArgs(Map& into, const Value& source) {
  if (const Map* m = source.asMap()) {
    for (const auto& [key, value] : *m) into.set(key, value);
  }
}

// An unset filter keeps everything, while an empty array is a filter that keeps almost nothing, so
// the two must stay distinct. The multiargs groups are merged in order over args, so the last
// value for a key wins. Nested expand entries are parsed by recursion.
ExpansionConfig parseConfig(const Value& v) {
  ExpansionConfig config;
  if (const Value* f = v.get("filter"); f && f->isArray()) config.filter = stringList(*f);
  if (const Value* f = v.get("filteruri"); f && f->isArray()) config.filterUri = stringList(*f);
  config.shortUris = v.getBool("shorturis").value_or(false);
  if (const Value* args = v.get("args")) mergeArgs(config.args, *args);
  if (const Value* groups = v.get("multiargs"); groups && groups->asArray()) {
    for (const Value& group : *groups->asArray()) mergeArgs(config.args, group);
  }
  if (const Value* expand = v.get("expand"); expand && expand->asMap()) {
    for (const auto& [key, sub] : *expand->asMap())
      config.expand.emplace_back(key, parseConfig(sub));
  }
  return config;
}

}  // namespace

ResolvedResource ApiResources::resolve(const std::string& uriText, const Map& givenArgs) const {
  std::string uri = uriText;
  Map args = givenArgs;
  // Arguments in the URI's own query override those passed in. The query is cut off before the
  // path is decoded, so an escaped question mark in the path does not start one.
  if (auto q = uri.find('?'); q != std::string::npos) {
    for (auto& [key, value] : parseFormPairs(uri.substr(q + 1))) args.set(key, value);
    uri.resize(q);
  }
  PathCaptures captures;
  const RouteTable::Resource* resource = routes_.findResource(percentDecode(uri), captures);
  return resource ? resource->resolver(captures, args) : ResolvedResource{};
}

// Does the same lookup as resolve() but never runs the resolver, so it tells that a route matches,
// not that the resource exists.
bool ApiResources::names(const std::string& uri) const {
  PathCaptures captures;
  return routes_.findResource(percentDecode(uri.substr(0, uri.find('?'))), captures) != nullptr;
}

ExpansionConfig ApiResources::requestConfig(const HttpRequest& request, bool& inlineMode) const {
  ExpansionConfig config;
  Pairs query = parseFormPairs(request.query);
  // An output parameter, reset here so that the caller's earlier value has no effect.
  inlineMode = false;
  // Parameters apply in query order: a later filter replaces an earlier one, while expansions add
  // up.
  for (const auto& [key, value] : query) {
    if (key == "_config") {
      if (auto parsed = Value::fromJSON(value); parsed && parsed->isMap()) {
        ExpansionConfig fromJSON = parseConfig(*parsed);
        // A filter missing from the JSON leaves the earlier one in place. Short URIs can be
        // switched on by the JSON but not off.
        config.filter = fromJSON.filter ? fromJSON.filter : config.filter;
        config.filterUri = fromJSON.filterUri ? fromJSON.filterUri : config.filterUri;
        config.shortUris = config.shortUris || fromJSON.shortUris;
        for (auto& e : fromJSON.expand) config.expand.push_back(std::move(e));
        for (const auto& [k, v] : fromJSON.args) config.args.set(k, v);
      }
    } else if (key == "_expandmethod") {
      inlineMode = value == "inline";
    } else if (key == "_filter") {
      config.filter = commaList(value);
    } else if (key == "_filteruri") {
      config.filterUri = commaList(value);
    } else if (key == "_shorturis") {
      config.shortUris = value.empty() || value == "true";
    } else if (key == "_expand") {
      // Expansions named this way carry an empty config, so they have no arguments, filters or
      // nested expansions.
      for (const auto& name : commaList(value)) config.expand.emplace_back(name, ExpansionConfig{});
    } else if (!key.empty() && key.front() != '_' && key != "APIKey") {
      config.args.set(key, value);
    }
  }
  return config;
}

void ApiResources::applyConfig(Value& object, const ExpansionConfig& config, bool inlineMode,
                               Map& expansions, const std::string& viewer, int depth) const {
  // Depth grows with each expansion followed, not with list nesting. Beyond the limit the object
  // is left as it is.
  if (depth > 8) return;
  if (Array* list = object.asArray()) {
    for (Value& item : *list) applyConfig(item, config, inlineMode, expansions, viewer, depth);
    return;
  }
  Map* map = object.asMap();
  if (!map) return;
  Value* urisValue = map->find("Uris");
  Map* uris = urisValue ? urisValue->asMap() : nullptr;
  // Runs before the expansion, so a link removed here is not expanded either.
  if (uris && config.filterUri) {
    Map kept;
    for (const auto& [name, entry] : *uris) {
      if (std::find(config.filterUri->begin(), config.filterUri->end(), name) !=
          config.filterUri->end()) {
        kept.set(name, entry);
      }
    }
    *uris = std::move(kept);
  }
  if (uris) {
    for (const auto& [name, sub] : config.expand) {
      Value* entry = uris->find(name);
      if (!entry || !entry->asMap()) continue;
      auto uri = entry->getString("Uri");
      if (!uri) continue;
      ResolvedResource resolved = resolve(*uri, sub.args);
      // A missing or forbidden target is skipped without an error, leaving its plain link, whereas
      // get() answers with a status for the main resource.
      if (!resolved.found || (!resolved.isPublic && resolved.owner != viewer)) continue;
      applyConfig(resolved.value, sub, inlineMode, expansions, viewer, depth + 1);
      if (inlineMode) {
        entry->asMap()->set(resolved.locator, std::move(resolved.value));
      } else {
        // Keyed by the URI text, so two objects linking to the same URI share one entry and the
        // later result replaces the earlier.
        expansions.set(*uri, Map{{resolved.locator, std::move(resolved.value)}});
      }
    }
  }
  if (config.filter) {
    Map kept;
    for (const auto& [key, value] : *map) {
      if (key == "Uri" || key == "Uris" ||
          std::find(config.filter->begin(), config.filter->end(), key) != config.filter->end()) {
        kept.set(key, value);
      }
    }
    *map = std::move(kept);
    // Assigning the map replaced the value these pointers referred to, so they have to be looked
    // up again.
    urisValue = map->find("Uris");
    uris = urisValue ? urisValue->asMap() : nullptr;
  }
  if (uris && config.shortUris && !inlineMode) {
    // Loops over a copy because set() changes the map. This comes last since expansion needs the
    // entries as maps, and it is skipped in inline mode, where it would throw away the expanded
    // objects.
    for (const auto& [name, entry] : Map(*uris)) {
      if (auto uri = entry.getString("Uri")) uris->set(name, *uri);
    }
  }
}

HttpResponse ApiResources::get(const HttpRequest& request, const std::string& path,
                               const Caller& caller) const {
  bool inlineMode = false;
  ExpansionConfig config = requestConfig(request, inlineMode);
  ResolvedResource resolved = resolve(path, config.args);
  if (!resolved.found) return envelope(request, 404, messageFor(404));
  // The existence check comes first, so a missing resource gives 404 to anyone. For another user's
  // private resource, a caller without a user gets 401 and a signed-in one 403.
  if (!resolved.isPublic && resolved.owner != caller.user) {
    return caller.user.empty() ? envelope(request, 401, messageFor(401))
                               : envelope(request, 403, messageFor(403));
  }
  Map expansions;
  applyConfig(resolved.value, config, inlineMode, expansions, caller.user, 0);
  // Read before the value is moved into the response below.
  bool many = resolved.value.isArray();
  Map response{
      {"Uri", path}, {"Locator", resolved.locator}, {"LocatorType", many ? "Objects" : "Object"}};
  if (many) {
    // The whole list is returned as one page, so for three items Total, Count and RequestedCount
    // are all 3.
    long long total = static_cast<long long>(resolved.value.asArray()->size());
    response.set("Pages",
                 Map{{"Total", total}, {"Start", 1}, {"Count", total}, {"RequestedCount", total}});
  }
  response.set(resolved.locator, std::move(resolved.value));
  std::vector<std::pair<std::string, Value>> extra;
  // Left out when nothing was collected, which includes inline mode, since applyConfig then never
  // fills the map.
  if (!expansions.empty()) extra.emplace_back("Expansions", expansions);
  return envelope(request, 200, messageFor(200), Value(response), std::move(extra));
}

}  // namespace OrvantaTesting
