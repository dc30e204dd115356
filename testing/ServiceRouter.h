#pragma once

// The emulated service behind the HTTPS server: tells the hosts apart by the
// Host header (by path and method when reached as 127.0.0.1 or localhost),
// applies injected faults, runs the filters and routes that the service
// areas registered, and records every request. One mutex serialises all
// state; no I/O happens while it is held.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "orvanta/testing/Emulator.h"
#include "orvanta/testing/FaultInjector.h"
#include "orvanta/testing/HttpServer.h"
#include "orvanta/testing/ServiceArea.h"
#include "orvanta/testing/ServiceContext.h"

namespace OrvantaTesting {

class ServiceRouter {
 public:
  // options carries the final consumer key and secret; filesDir is the
  // emulator's own folder.
  ServiceRouter(const EmulatorOptions& options, const std::string& filesDir);
  ~ServiceRouter();

  bool load(std::string& error);
  HttpHandler handler();
  // Every host name served, in the order registered.
  std::vector<std::string> hostNames() const;

  // Runs f on the area of that type under the service's lock.
  template <class Area, class F>
  decltype(auto) withArea(F&& f) {
    std::lock_guard lock(mutex_);
    return f(static_cast<Area&>(area(typeid(Area))));
  }
  void withArea(const std::type_info& type, const std::function<void(ServiceArea&)>& f);

  void addUser(const std::string& name, const std::string& password,
               std::optional<std::string> mfaCode);
  bool hasUser(const std::string& name);
  void setUserSuspended(const std::string& user, bool suspended);
  std::pair<std::string, std::string> issueAccessToken(const std::string& user);
  void revokeTokens(const std::string& user);
  std::string rootNodeUri(const std::string& user);
  void setCartItemCount(const std::string& user, int count);
  void injectFault(const std::string& pathPrefix, Fault fault);
  void clearFaults();
  std::vector<RecordedRequest> requests();
  void clearRequests();
  std::vector<UploadedFile> uploads();
  std::vector<Value> analyticsEvents();
  Value state();

 private:
  ServiceArea& area(const std::type_info& type);

  HttpPlan plan(const HttpRequest& head);
  HttpResponse handle(HttpRequest& request, const HttpPlan& plan);
  void dropped(const HttpRequest& partial);
  // received: when handling began (now, when not given).
  void record(const HttpRequest& request, int status,
              std::optional<std::chrono::system_clock::time_point> received = std::nullopt);

  ServiceFamily familyOf(const HttpRequest& request) const;
  HttpResponse route(HttpRequest& request, ServiceFamily family);
  // Authentication and the account check before every API route.
  std::optional<HttpResponse> admitAPI(RouteCall& call);
  // GET of a resource, or what other methods get, when no API route answers.
  HttpResponse resourceFallback(RouteCall& call, bool pathMatched);

  std::mutex mutex_;
  ServiceContext service_;
  std::vector<std::unique_ptr<ServiceArea>> areas_;
  FaultInjector faults_;
  std::deque<RecordedRequest> requests_;  // the newest 10000
};

}  // namespace OrvantaTesting
