#pragma once

// Injected faults: which request a fault takes (path prefix or exact path,
// method, host, how many times), what the server does while reading the
// request, and the answer a fault puts in place of, or makes of, the real
// one. Not locked: the router serialises every use.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/testing/Emulator.h"
#include "orvanta/testing/HttpServer.h"
#include "orvanta/testing/ServiceResponses.h"

namespace OrvantaTesting {

class FaultInjector {
 public:
  // Every wait a fault asks for ends within maxWait.
  explicit FaultInjector(std::chrono::milliseconds maxWait) : maxWait_(maxWait) {}

  void inject(const std::string& pathPrefix, Fault fault);
  void clear();

  // Takes the first fault matching the head, in injection order, and uses up
  // one of its times.
  HttpPlan plan(const HttpRequest& head);

  // Status, MalformedJSON and Redirect answer in place of the service.
  static bool replacesAnswer(const Fault& fault);
  HttpResponse answer(const HttpRequest& request, const Fault& fault, ServiceFamily family) const;
  // Drop and Trickle change how the real answer is delivered.
  void shape(HttpResponse& response, const Fault& fault) const;

 private:
  std::chrono::milliseconds maxWait_;
  std::vector<std::pair<std::string, Fault>> faults_;
};

}  // namespace OrvantaTesting
