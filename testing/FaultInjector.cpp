/*
 * Picks the fault that a request meets and bends the answer to it. plan() takes the first match
 * from an ordered list and uses up one of its times; answer() then builds a response for the kinds
 * that replacesAnswer() names, while shape() sets how a response is cut or slowed. Only inject(),
 * clear() and plan() change the list, the others working from the fault they are given.
 */
#include "orvanta/testing/FaultInjector.h"

#include <algorithm>

#include "orvanta/platform/base/TextUtilities.h"

namespace OrvantaTesting {

using OrvantaPlatform::Map;

void FaultInjector::inject(const std::string& pathPrefix, Fault fault) {
  // plan() never counts down a 0, so a stored one would match for ever.
  if (fault.times == 0) return;
  faults_.emplace_back(pathPrefix, std::move(fault));
}

void FaultInjector::clear() {
  faults_.clear();
}

HttpPlan FaultInjector::plan(const HttpRequest& head) {
  HttpPlan result;
  std::string host = head.host();
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    const std::string& prefix = it->first;
    const Fault& f = it->second;
    // rfind from position 0 tests the start alone: "/api" matches "/api/v2" and also "/apix".
    bool pathMatches = f.exactPath ? head.path == prefix : head.path.rfind(prefix, 0) == 0;
    if (!pathMatches || (!f.method.empty() && f.method != head.method) ||
        (!f.host.empty() && !OrvantaPlatform::equalsIgnoringCase(f.host, host))) {
      continue;
    }
    // Copied before the erase below, which destroys the entry that f refers to and invalidates
    // `it`; the break must follow for the same reason. With times at 2, the first match leaves 1
    // and the second removes the entry.
    result.fault = f;
    if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    break;
  }
  if (result.fault) {
    const Fault& f = *result.fault;
    if (f.kind == Fault::Kind::Delay) result.delay = std::min(f.delay, maxWait_);
    if (f.kind == Fault::Kind::DropRequest) {
      // Without dropAfter, an announced body of 1000 bytes is cut after 500.
      result.dropRequestAfter = f.dropAfter.value_or(head.announcedLength / 2);
    }
  }
  return result;
}

bool FaultInjector::replacesAnswer(const Fault& fault) {
  return fault.kind == Fault::Kind::Status || fault.kind == Fault::Kind::MalformedJSON ||
         fault.kind == Fault::Kind::Redirect;
}

HttpResponse FaultInjector::answer(const HttpRequest& request, const Fault& fault,
                                   ServiceFamily family) const {
  switch (fault.kind) {
    case Fault::Kind::MalformedJSON:
      // The status is 200 but the JSON breaks off, so a client notices only when parsing.
      return textResponse(200, R"({"Code":200,"Message":"Ok","Response":{"Uri":"/api/v2)",
                          "application/json; charset=utf-8");
    case Fault::Kind::Redirect: {
      // A status outside 300 to 399 becomes 302.
      int status = fault.status >= 300 && fault.status < 400 ? fault.status : 302;
      HttpResponse response = envelope(request, status, messageFor(status));
      response.setHeader("Location", fault.location);
      return response;
    }
    default:
      break;
  }
  int status = fault.status;
  // A body given with the fault wins over the family's own error format, its first character
  // choosing the content type.
  if (!fault.body.empty()) {
    std::string type = fault.body.front() == '{' || fault.body.front() == '['
                           ? "application/json; charset=utf-8"
                           : "text/plain; charset=utf-8";
    return textResponse(status, fault.body, type);
  }
  switch (family) {
    case ServiceFamily::Upload:
      return uploadFailure(5, "A system error occurred", status);
    case ServiceFamily::Collector:
    case ServiceFamily::Web:
      return textResponse(status, "", "text/plain");
    case ServiceFamily::OAuth:
      return formResponse(status, "oauth_problem=service_error");
    case ServiceFamily::API:
      break;
  }
  return envelope(request, status, messageFor(status));
}

void FaultInjector::shape(HttpResponse& response, const Fault& fault) const {
  if (fault.kind == Fault::Kind::Drop) {
    response.dropAfter = fault.dropAfter.value_or(response.body.size() / 2);
  }
  if (fault.kind == Fault::Kind::Trickle) {
    std::size_t chunk = std::max<std::size_t>(1, fault.chunkSize);
    // Rounds up, then counts the gaps between chunks: 10 bytes in chunks of 4 make 3 chunks and 2
    // pauses, so a maxWait_ of 1000 ms allows 500 ms each. An empty body has no pauses, which the
    // tests for zero keep from wrapping or dividing by zero.
    std::size_t pauses = (response.body.size() + chunk - 1) / chunk;
    pauses = pauses > 0 ? pauses - 1 : 0;
    response.trickleChunk = chunk;
    // The whole trickle stays within maxWait.
    auto budget = pauses > 0 ? maxWait_ / static_cast<long>(pauses) : maxWait_;
    response.trickleDelay = std::min(fault.delay, budget);
  }
}

}  // namespace OrvantaTesting
