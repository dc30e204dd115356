#pragma once

// Reading what a request carries: query values and body parameters.

#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/data/Value.h"
#include "orvanta/testing/HttpServer.h"

namespace OrvantaTesting {

// The decoded value of the first query pair of that name; empty if none.
std::string queryValue(const std::string& query, std::string_view name);
// A body's parameters: form pairs, or the members of a JSON object (empty
// for an empty body). Nothing when the body is neither.
std::optional<OrvantaPlatform::Map> bodyParameters(const HttpRequest& request);
// A member that is text.
std::optional<std::string> textMember(const OrvantaPlatform::Map& map, std::string_view key);
// A member that is a boolean or the text "true" or "false".
std::optional<bool> boolMember(const OrvantaPlatform::Map& map, std::string_view key);

}  // namespace OrvantaTesting
