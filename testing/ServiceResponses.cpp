#include "orvanta/testing/ServiceResponses.h"

namespace OrvantaTesting {

using OrvantaPlatform::Map;

HttpResponse jsonResponse(int status, const Value& body) {
  HttpResponse response;
  response.status = status;
  response.setHeader("Content-Type", "application/json; charset=utf-8");
  response.body = body.toJSON();
  return response;
}

HttpResponse textResponse(int status, std::string body, std::string type) {
  HttpResponse response;
  response.status = status;
  response.setHeader("Content-Type", std::move(type));
  response.body = std::move(body);
  return response;
}

HttpResponse formResponse(int status, std::string body) {
  return textResponse(status, std::move(body), "application/x-www-form-urlencoded");
}

// Status defaults to 200 in the declaration, so a client has to read "stat" to notice the failure;
// the 404 and 405 answers below pass their status explicitly.
HttpResponse uploadFailure(int code, const std::string& message, int status) {
  return jsonResponse(
      status,
      Map{{"stat", "fail"}, {"method", kUploadMethod}, {"code", code}, {"message", message}});
}

const char* messageFor(int code) {
  // The text for 200 is fixed here; other codes take theirs from reasonPhrase(), and a null from
  // it becomes "Error".
  if (code == 200) return "Ok";
  const char* phrase = reasonPhrase(code);
  return phrase ? phrase : "Error";
}

HttpResponse envelope(const HttpRequest& request, int code, const std::string& message,
                      std::optional<Value> response,
                      std::vector<std::pair<std::string, Value>> extra) {
  Map body{
      {"Request", Map{{"Version", "v2"}, {"Method", request.method}, {"Uri", request.target}}}};
  // With no response the "Response" key is left out altogether, not set to null.
  if (response) body.set("Response", std::move(*response));
  for (auto& entry : extra) body.set(std::move(entry.first), std::move(entry.second));
  body.set("Code", code);
  body.set("Message", message);
  return jsonResponse(code, body);
}

HttpResponse notFound(ServiceFamily family, const HttpRequest& request) {
  switch (family) {
    case ServiceFamily::API:
      return envelope(request, 404, messageFor(404));
    case ServiceFamily::OAuth:
      return formResponse(404, "");
    case ServiceFamily::Upload:
      return uploadFailure(68, "Unknown upload target", 404);
    // These families leave the switch for the empty plain-text answer below.
    case ServiceFamily::Collector:
    case ServiceFamily::Web:
      break;
  }
  return textResponse(404, "", "text/plain");
}

HttpResponse methodNotAllowed(ServiceFamily family, const HttpRequest& request) {
  switch (family) {
    case ServiceFamily::API:
      return envelope(request, 405, messageFor(405));
    case ServiceFamily::OAuth:
      return formResponse(405, "");
    case ServiceFamily::Upload:
      return uploadFailure(5, "Uploads are PUT requests", 405);
    case ServiceFamily::Collector:
    case ServiceFamily::Web:
      break;
  }
  return textResponse(405, "", "text/plain");
}

}  // namespace OrvantaTesting
