#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/platform/data/Value.h"

namespace OrvantaSDK {

// True when name is one of the service's own query parameter names
// ("APIKey", "_timing", "_expand", ...), compared exactly.
bool reservedParameterNames(std::string_view name);

// One query or expansion argument. A null value stands for "no value".
struct OVSDKAPIParameter {
  OVSDKAPIParameter(std::string key, OrvantaPlatform::Value value = {})
      : key(std::move(key)), value(std::move(value)) {}
  std::string key;
  OrvantaPlatform::Value value;
};

class OVSDKAPIExpansion;
using OVSDKAPIExpansionPtr = std::shared_ptr<OVSDKAPIExpansion>;

// Filters, parameters, multi-argument groups and nested expansions of a
// request or an expansion; becomes query parameters and the "_config" JSON.
// Names and keys must be non-empty and free of white space; the add
// operations refuse anything else and only ever grow the component.
class OVSDKAPIComponent {
 public:
  bool shortURIs = false;
  bool filterAll = false;
  bool filterURIAll = false;
  std::vector<OVSDKAPIParameter> parameters;

  bool addFilter(std::string_view name);
  // All or nothing; an empty list succeeds.
  bool addFilters(const std::vector<std::string>& names);
  bool addFilterURI(std::string_view name);
  bool addFilterURIs(const std::vector<std::string>& names);
  // A reserved key is refused with a warning in the log.
  bool addParameter(const OVSDKAPIParameter& parameter);
  // All or nothing; an empty list succeeds.
  bool addParameters(const std::vector<OVSDKAPIParameter>& parameters);
  // An empty group fails.
  bool addMultiargParameter(const std::vector<OVSDKAPIParameter>& group);
  // All or nothing; empty groups are skipped, and true needs one group added.
  bool addMultiargParameters(const std::vector<std::vector<OVSDKAPIParameter>>& groups);
  bool addExpansion(OVSDKAPIExpansionPtr expansion);
  bool addExpansions(const std::vector<OVSDKAPIExpansionPtr>& expansions);

  const std::set<std::string>& filters() const { return filters_; }
  const std::set<std::string>& filterURIs() const { return filterURIs_; }
  const std::vector<std::vector<OVSDKAPIParameter>>& multiargParameters() const {
    return multiargParameters_;
  }
  const std::vector<OVSDKAPIExpansionPtr>& expansions() const { return expansions_; }

  // The "_config" object of this component and, recursively, its expansions.
  // At the top level plain parameters travel in the query, not as "args".
  OrvantaPlatform::Map configDictionary(bool isTopLevel) const;

 private:
  std::set<std::string> filters_;
  std::set<std::string> filterURIs_;
  std::vector<std::vector<OVSDKAPIParameter>> multiargParameters_;
  std::vector<OVSDKAPIExpansionPtr> expansions_;
};

// The component operations that requests and expansions offer, forwarded to
// the component each owns.
class OVSDKAPIComponentProtocol {
 public:
  virtual ~OVSDKAPIComponentProtocol() = default;

  bool enableShortURIs() const { return component_.shortURIs; }
  void setEnableShortURIs(bool on) { component_.shortURIs = on; }
  bool filterAll() const { return component_.filterAll; }
  void setFilterAll(bool on) { component_.filterAll = on; }
  bool filterAllURIs() const { return component_.filterURIAll; }
  void setFilterAllURIs(bool on) { component_.filterURIAll = on; }

  bool addFilter(std::string_view name) { return component_.addFilter(name); }
  bool addFilters(const std::vector<std::string>& names) { return component_.addFilters(names); }
  bool addFilterURI(std::string_view name) { return component_.addFilterURI(name); }
  bool addFilterURIs(const std::vector<std::string>& names) {
    return component_.addFilterURIs(names);
  }
  bool addParameter(const OVSDKAPIParameter& parameter) {
    return component_.addParameter(parameter);
  }
  bool addParameters(const std::vector<OVSDKAPIParameter>& parameters) {
    return component_.addParameters(parameters);
  }
  bool addMultiargParameter(const std::vector<OVSDKAPIParameter>& group) {
    return component_.addMultiargParameter(group);
  }
  bool addMultiargParameters(const std::vector<std::vector<OVSDKAPIParameter>>& groups) {
    return component_.addMultiargParameters(groups);
  }
  bool addExpansion(OVSDKAPIExpansionPtr expansion) {
    return component_.addExpansion(std::move(expansion));
  }
  bool addExpansions(const std::vector<OVSDKAPIExpansionPtr>& expansions) {
    return component_.addExpansions(expansions);
  }

  const OVSDKAPIComponent& component() const { return component_; }

 protected:
  OVSDKAPIComponent component_;
};

// A named, nestable component: an entry of "expand" in "_config".
class OVSDKAPIExpansion : public OVSDKAPIComponentProtocol {
 public:
  // Nothing for an empty key or one holding white space.
  static OVSDKAPIExpansionPtr make(std::string key);

  const std::string& expansionKey() const { return key_; }

 private:
  explicit OVSDKAPIExpansion(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace OrvantaSDK
