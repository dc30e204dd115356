#include "orvanta/api/TQAPIResponse.h"

#include <utility>

#include "orvanta/sdk/DataExtensions.h"
#include "orvanta/sdk/StringExtensions.h"

namespace OrvantaAPI {

using OrvantaPlatform::Value;

std::optional<TQAPIResponseCode> tqAPIResponseCodeFromRawValue(long rawValue) {
  // The case list keeps out numbers without an enumerator, which the cast alone would let through:
  // 404 gives notFound, 204 gives nothing. A new enumerator needs a case here too.
  switch (rawValue) {
    case 200:
    case 201:
    case 202:
    case 301:
    case 302:
    case 303:
    case 400:
    case 401:
    case 402:
    case 403:
    case 404:
    case 405:
    case 406:
    case 409:
    case 410:
    case 415:
    case 420:
    case 429:
    case 500:
    case 501:
    case 503:
      return static_cast<TQAPIResponseCode>(rawValue);
    default:
      return std::nullopt;
  }
}

TQAPIResponse::TQAPIResponse(std::shared_ptr<const OrvantaPlatform::HTTPURLResponse> response,
                             std::optional<OrvantaPlatform::Data> body, TQErrorPtr failure)
    : data(std::move(body)), httpResponse(std::move(response)), error(std::move(failure)) {
  // Reads the member, because the parameter has been moved from by now.
  if (data) json = OrvantaSDK::toJSON(*data);
}

std::optional<std::string> TQAPIResponse::utf8() const {
  if (!data) return std::nullopt;
  std::string text(data->begin(), data->end());
  if (!OrvantaSDK::isValidUTF8(text)) return std::nullopt;
  return text;
}

std::optional<long> TQAPIResponse::responseCode() const {
  if (!json) return std::nullopt;
  const Value* code = json->find("Code");
  if (!code) return std::nullopt;
  // A JSON number: an integral real counts as well.
  if (auto i = code->asExactInteger()) return static_cast<long>(*i);
  return std::nullopt;
}

std::optional<std::vector<std::string>> TQAPIResponse::problems() const {
  if (!json) return std::nullopt;
  const Value* options = json->find("Options");
  const Value* parameters = options ? options->get("Parameters") : nullptr;
  const Value* post = parameters ? parameters->get("POST") : nullptr;
  const OrvantaPlatform::Array* entries = post ? post->asArray() : nullptr;
  if (!entries || entries->empty()) return std::nullopt;
  // Only the first entry is read, yet one entry that is not a map rejects the whole list.
  for (const Value& entry : *entries) {
    if (!entry.isMap()) return std::nullopt;
  }
  const Value* list = entries->front().get("Problems");
  const OrvantaPlatform::Array* items = list ? list->asArray() : nullptr;
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& item : *items) {
    const std::string* s = item.asString();
    // One item that is not a string discards those already collected; an empty list gives an empty
    // vector, not nothing.
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

}  // namespace OrvantaAPI
