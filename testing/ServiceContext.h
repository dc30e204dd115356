#pragma once

// What every service area shares: the options, the service's records, the
// route table, the JSON views and resources of the API, and the checks of
// signatures and API keys. Areas use it with the service's lock held (the
// router takes it around every request and every in-process call).

#include <string>

#include "orvanta/testing/ApiResources.h"
#include "orvanta/testing/Emulator.h"
#include "orvanta/testing/OAuthVerifier.h"
#include "orvanta/testing/ResourceViews.h"
#include "orvanta/testing/RouteTable.h"
#include "orvanta/testing/ServiceState.h"

namespace OrvantaTesting {

class ServiceContext {
 public:
  // options carries the final consumer key and secret; filesDir holds the
  // uploads taken over as files when there is no state folder.
  ServiceContext(const EmulatorOptions& options, const std::string& filesDir);
  ServiceContext(const ServiceContext&) = delete;
  ServiceContext& operator=(const ServiceContext&) = delete;

  // Writes the state when there is a state folder.
  void persist();

  // Which tokens a signed request may carry.
  enum class TokenUse { Access, Request, None };
  // Verifies the OAuth signature, or for TokenUse::Access on the API the
  // "APIKey"; fills `caller`, or `failure` when refused.
  bool authenticate(const HttpRequest& request, TokenUse use, ServiceFamily family, Caller& caller,
                    HttpResponse& failure);
  // 401 naming the problem, in the family's form and in WWW-Authenticate.
  HttpResponse unauthorized(const HttpRequest& request, ServiceFamily family,
                            const std::string& problem);

  const EmulatorOptions options;
  const std::string apiHost, uploadHost, secureHost, wwwHost, analyticsHost;
  ServiceState state;
  RouteTable routes;
  ResourceViews views;
  ApiResources resources;

 private:
  OAuthVerifier verifier_;
};

}  // namespace OrvantaTesting
