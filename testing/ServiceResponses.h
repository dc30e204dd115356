#pragma once

// The answers the emulated hosts build: JSON, text and form bodies, the API's
// envelope, and how each kind of host answers a path or method it lacks.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/platform/data/Value.h"
#include "orvanta/testing/HttpServer.h"

namespace OrvantaTesting {

using OrvantaPlatform::Value;

// The emulated hosts, grouped by how they answer.
enum class ServiceFamily { API, OAuth, Upload, Collector, Web };

inline constexpr const char* kUploadMethod = "orva.images.upload";

HttpResponse jsonResponse(int status, const Value& body);
HttpResponse textResponse(int status, std::string body, std::string type);
HttpResponse formResponse(int status, std::string body);
// The upload host's failure: {"stat":"fail","method":...,"code":code,"message":...}.
HttpResponse uploadFailure(int code, const std::string& message, int status = 200);

// The envelope's "Message" for a code.
const char* messageFor(int code);
// {"Request":{...},"Response":response,<extra>...,"Code":code,"Message":message}
// with HTTP status = code.
HttpResponse envelope(const HttpRequest& request, int code, const std::string& message,
                      std::optional<Value> response = {},
                      std::vector<std::pair<std::string, Value>> extra = {});

// The answers for a path no route knows and for a method its routes lack.
HttpResponse notFound(ServiceFamily family, const HttpRequest& request);
HttpResponse methodNotAllowed(ServiceFamily family, const HttpRequest& request);

}  // namespace OrvantaTesting
