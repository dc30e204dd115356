/*
 * Collects the filters, arguments and nested expansions of an API call and turns them into the
 * "_config" map. The add operations test names, and parameter keys also against the reserved list,
 * before storing anything, so a refused call leaves the component as it was. configDictionary then
 * hands the component to buildConfig, which recurses through the expansions and only reads the
 * stored state, so the map can be built again after further additions.
 */
#include "orvanta/sdk/OVSDKAPIComponent.h"

#include <algorithm>
#include <array>

#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/sdk/StringExtensions.h"

namespace OrvantaSDK {

using OrvantaPlatform::Array;
using OrvantaPlatform::Map;
using OrvantaPlatform::SystemLog;
using OrvantaPlatform::Value;

bool reservedParameterNames(std::string_view name) {
  // The count must match the list: one set too high would leave empty entries that match an empty
  // name.
  static constexpr std::array<std::string_view, 13> kReserved = {
      "APIKey",         "_timing", "_expandmethod", "_shorturis", "_noredirect",
      "_responseLevel", "_method", "_filter",       "_filteruri", "_multiargs",
      "_expand",        "_accept", "_verbosity"};
  for (const auto reserved : kReserved) {
    if (reserved == name) return true;
  }
  return false;
}

namespace {

// Tests one parameter as the add operations do; a reserved key is logged.
bool acceptable(const OVSDKAPIParameter& parameter) {
  // An unusable key fails here silently; only a reserved one reaches the log.
  if (!isUsableName(parameter.key)) return false;
  if (reservedParameterNames(parameter.key)) {
    SystemLog::plain("WARNING: Couldn't use parameter reserved by Orvanta API Framework: " +
                     parameter.key);
    return false;
  }
  return true;
}

// Tests every parameter, logging each reserved key, without stopping early.
bool allAcceptable(const std::vector<OVSDKAPIParameter>& parameters) {
  bool ok = true;
  // acceptable stands before "&& ok" so that it still runs, and logs, after an earlier parameter
  // has failed.
  for (const auto& parameter : parameters) ok = acceptable(parameter) && ok;
  return ok;
}

bool insertNames(std::set<std::string>& into, const std::vector<std::string>& names) {
  // The whole list is tested before the insert, so a bad name at the end leaves the set untouched.
  for (const auto& name : names) {
    if (!isUsableName(name)) return false;
  }
  into.insert(names.begin(), names.end());
  return true;
}

Map argumentMap(const std::vector<OVSDKAPIParameter>& parameters) {
  Map map;
  for (const auto& parameter : parameters) map.set(parameter.key, parameter.value);
  return map;
}

Array nameList(const std::set<std::string>& names) {
  Array list;
  // The set yields its names sorted and without duplicates: adding "name", "id", "name" lists
  // "id", "name".
  for (const auto& name : names) list.emplace_back(name);
  return list;
}

}  // namespace

bool OVSDKAPIComponent::addFilter(std::string_view name) {
  if (!isUsableName(name)) return false;
  filters_.emplace(name);
  return true;
}

bool OVSDKAPIComponent::addFilters(const std::vector<std::string>& names) {
  return insertNames(filters_, names);
}

bool OVSDKAPIComponent::addFilterURI(std::string_view name) {
  if (!isUsableName(name)) return false;
  filterURIs_.emplace(name);
  return true;
}

bool OVSDKAPIComponent::addFilterURIs(const std::vector<std::string>& names) {
  return insertNames(filterURIs_, names);
}

bool OVSDKAPIComponent::addParameter(const OVSDKAPIParameter& parameter) {
  if (!acceptable(parameter)) return false;
  parameters.push_back(parameter);
  return true;
}

bool OVSDKAPIComponent::addParameters(const std::vector<OVSDKAPIParameter>& list) {
  if (!allAcceptable(list)) return false;
  parameters.insert(parameters.end(), list.begin(), list.end());
  return true;
}

bool OVSDKAPIComponent::addMultiargParameter(const std::vector<OVSDKAPIParameter>& group) {
  // The empty test is needed because allAcceptable is true for an empty group.
  if (group.empty() || !allAcceptable(group)) return false;
  multiargParameters_.push_back(group);
  return true;
}

bool OVSDKAPIComponent::addMultiargParameters(
    const std::vector<std::vector<OVSDKAPIParameter>>& groups) {
  if (groups.empty()) return false;
  bool ok = true;
  // The first pass only tests and logs; storing waits until all groups have passed. With groups
  // {a}, {}, {b} two are stored and the result is true, while {}, {} stores nothing and gives
  // false.
  for (const auto& group : groups) ok = allAcceptable(group) && ok;
  if (!ok) return false;
  bool added = false;
  for (const auto& group : groups) {
    if (group.empty()) continue;
    multiargParameters_.push_back(group);
    added = true;
  }
  return added;
}

bool OVSDKAPIComponent::addExpansion(OVSDKAPIExpansionPtr expansion) {
  // A null pointer is dropped but still counts as success, so buildConfig can dereference each
  // stored expansion.
  if (expansion) expansions_.push_back(std::move(expansion));
  return true;
}

bool OVSDKAPIComponent::addExpansions(const std::vector<OVSDKAPIExpansionPtr>& expansions) {
  for (const auto& expansion : expansions) addExpansion(expansion);
  return true;
}

namespace {

// path holds the components being built, so an expansion nested in itself is
// skipped instead of recursing without end.
Map buildConfig(const OVSDKAPIComponent& component, bool isTopLevel,
                std::vector<const OVSDKAPIComponent*>& path) {
  Map config;
  // The flag wins over collected names and writes an empty list. With neither flag nor names the
  // key is left out altogether, so an empty list and a missing key differ.
  if (component.filterAll) {
    config.set("filter", Array{});
  } else if (!component.filters().empty()) {
    config.set("filter", nameList(component.filters()));
  }
  if (component.filterURIAll) {
    config.set("filteruri", Array{});
  } else if (!component.filterURIs().empty()) {
    config.set("filteruri", nameList(component.filterURIs()));
  }
  if (component.shortURIs) config.set("shorturis", true);

  const auto& parameters = component.parameters;
  // Groups take precedence over "args": with any group present, plain parameters become the last
  // entry of "multiargs", at the top level too. Groups {a=1}, {a=2} and parameter b=3 give three
  // entries.
  if (!component.multiargParameters().empty()) {
    Array groups;
    for (const auto& group : component.multiargParameters()) {
      groups.emplace_back(argumentMap(group));
    }
    if (!parameters.empty()) groups.emplace_back(argumentMap(parameters));
    config.set("multiargs", std::move(groups));
  } else if (!parameters.empty() && !isTopLevel) {
    config.set("args", argumentMap(parameters));
  }

  // Must come before the loop, so that an expansion leading back to this component finds it in
  // path.
  path.push_back(&component);
  Map expand;
  for (const auto& expansion : component.expansions()) {
    const OVSDKAPIComponent& nested = expansion->component();
    if (expansion->expansionKey().empty()) continue;
    if (std::find(path.begin(), path.end(), &nested) != path.end()) continue;
    // An expansion without settings of its own still gets its key, with an empty map.
    expand.set(expansion->expansionKey(), buildConfig(nested, false, path));
  }
  // Taking the component off again lets the same expansion appear in two sibling branches; only
  // its own descendants skip it.
  path.pop_back();
  if (!expand.empty()) config.set("expand", std::move(expand));
  return config;
}

}  // namespace

Map OVSDKAPIComponent::configDictionary(bool isTopLevel) const {
  std::vector<const OVSDKAPIComponent*> path;
  return buildConfig(*this, isTopLevel, path);
}

OVSDKAPIExpansionPtr OVSDKAPIExpansion::make(std::string key) {
  if (!isUsableName(key)) return nullptr;
  // The constructor is private, so std::make_shared could not reach it.
  return OVSDKAPIExpansionPtr(new OVSDKAPIExpansion(std::move(key)));
}

}  // namespace OrvantaSDK
