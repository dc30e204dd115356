/*
 * Turns the query and body of a request into values that handlers can look up by name. Form text
 * goes through the decoder the signature check also uses, and other bodies are parsed as JSON; the
 * member readers then pick typed values out of the resulting map.
 */
#include "orvanta/testing/RequestParameters.h"

#include "orvanta/platform/base/TextUtilities.h"
#include "orvanta/testing/OAuthVerifier.h"

namespace OrvantaTesting {

using OrvantaPlatform::Map;
using OrvantaPlatform::Value;

std::string queryValue(const std::string& query, std::string_view name) {
  for (const auto& [key, value] : parseFormPairs(query)) {
    // An empty result can also mean that the pair is there with an empty value.
    if (key == name) return value;
  }
  return {};
}

std::optional<Map> bodyParameters(const HttpRequest& request) {
  std::string type = OrvantaPlatform::asciiLowercased(request.header("Content-Type"));
  // Matching only the start accepts a type followed by parameters, such as "; charset=utf-8".
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
    Map map;
    for (auto& [key, value] : parseFormPairs(request.body)) map.set(key, value);
    return map;
  }
  if (request.body.empty()) return Map{};
  auto parsed = Value::fromJSON(request.body);
  // JSON that parses but is not an object, such as "[1]", is refused as well.
  if (!parsed || !parsed->isMap()) return std::nullopt;
  return *parsed->asMap();
}

std::optional<std::string> textMember(const Map& map, std::string_view key) {
  const Value* v = map.find(key);
  if (!v) return std::nullopt;
  if (const std::string* s = v->asString()) return *s;
  return std::nullopt;
}

std::optional<bool> boolMember(const Map& map, std::string_view key) {
  const Value* v = map.find(key);
  if (!v) return std::nullopt;
  if (auto b = v->asBool()) return b;
  if (const std::string* s = v->asString()) {
    if (*s == "true") return true;
    if (*s == "false") return false;
  }
  return std::nullopt;
}

}  // namespace OrvantaTesting
