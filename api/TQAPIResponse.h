#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/api/TQError.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/net/URLRequest.h"

namespace OrvantaAPI {

// The HTTP statuses the API layer tells apart.
enum class TQAPIResponseCode {
  ok = 200,
  created = 201,
  accepted = 202,
  movedPerm = 301,
  movedTemp = 302,
  seeOther = 303,
  badRequest = 400,
  unauthorized = 401,
  paymentRequired = 402,
  forbidden = 403,
  notFound = 404,
  methodNotAllowed = 405,
  badAccept = 406,
  conflict = 409,
  gone = 410,
  unsupportedMediaType = 415,
  slowDown = 420,
  tooManyRequests = 429,
  internalError = 500,
  notImplemented = 501,
  serviceUnavailable = 503,
};

std::optional<TQAPIResponseCode> tqAPIResponseCodeFromRawValue(long rawValue);

// What one service call gave: body, HTTP head, transport failure and the body
// parsed as a JSON object. Written once when built, read afterwards.
class TQAPIResponse {
 public:
  TQAPIResponse(std::shared_ptr<const OrvantaPlatform::HTTPURLResponse> httpResponse,
                std::optional<OrvantaPlatform::Data> data, TQErrorPtr error);

  std::optional<OrvantaPlatform::Data> data;
  std::shared_ptr<const OrvantaPlatform::HTTPURLResponse> httpResponse;
  TQErrorPtr error;
  // Nothing without a body or when the body is not a JSON object.
  std::optional<OrvantaPlatform::Map> json;

  // The body as UTF-8 text, when it is valid UTF-8.
  std::optional<std::string> utf8() const;
  // The service's own "Code" of the JSON envelope, when it is a JSON integer.
  std::optional<long> responseCode() const;
  // "Options" → "Parameters" → "POST"[0] → "Problems", when every step has its type.
  std::optional<std::vector<std::string>> problems() const;
};

using TQAPIResponsePtr = std::shared_ptr<const TQAPIResponse>;

}  // namespace OrvantaAPI
