#pragma once

// The emulated service behind the HTTPS server: dispatches by Host header to
// the API, the upload endpoint, the analytics collector and the web pages;
// checks OAuth signatures; applies injected faults; records every request.
// One mutex serialises all state; no I/O happens while it is held.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/Emulator.h"
#include "testing/HttpServer.h"
#include "testing/OAuthVerifier.h"
#include "testing/ServiceState.h"

namespace OrvantaTesting {

struct RouterCaller;
struct ExpansionConfig;
struct ResolvedResource;

class ServiceRouter {
 public:
  // options carries the final consumer key and secret.
  explicit ServiceRouter(const EmulatorOptions& options);

  bool load(std::string& error);
  HttpHandler handler();

  void addUser(const std::string& name, const std::string& password,
               std::optional<std::string> mfaCode);
  bool hasUser(const std::string& name);
  void setUserSuspended(const std::string& user, bool suspended);
  std::pair<std::string, std::string> issueAccessToken(const std::string& user);
  void revokeTokens(const std::string& user);
  std::string rootNodeUri(const std::string& user);
  std::vector<Value> nodesOf(const std::string& user);
  std::string addNode(const std::string& user, const std::string& type, const std::string& name,
                      const std::string& urlName, const std::string& parentUri,
                      const std::string& privacy);
  void injectFault(const std::string& pathPrefix, Fault fault);
  void clearFaults();
  bool setAlbumImageCount(const std::string& user, const std::string& albumUrlName, int count);
  std::optional<int> albumImageCount(const std::string& user, const std::string& albumUrlName);
  void setFeatureFlags(Value flags, std::optional<double> dateSince2001);
  void setUploadLimits(Value response);
  void setCartItemCount(const std::string& user, int count);
  void setCollectorDown(bool down);
  std::vector<RecordedRequest> requests();
  void clearRequests();
  std::vector<UploadedFile> uploads();
  std::vector<Value> analyticsEvents();
  Value state();

 private:
  using Caller = RouterCaller;
  using Config = ExpansionConfig;
  using Resolved = ResolvedResource;
  enum class Family { API, OAuth, Upload, Collector, Web };

  HttpPlan plan(const HttpRequest& head);
  HttpResponse handle(HttpRequest& request, const HttpPlan& plan);
  void dropped(const HttpRequest& partial);

  Family familyOf(const HttpRequest& request) const;
  HttpResponse faultResponse(const HttpRequest& request, const Fault& fault, Family family);
  HttpResponse route(HttpRequest& request, Family family);
  HttpResponse routeAPI(HttpRequest& request);
  HttpResponse routeOAuth(HttpRequest& request);
  HttpResponse routeUpload(HttpRequest& request);
  HttpResponse routeCollector(HttpRequest& request);
  void record(const HttpRequest& request, int status);

  // Verifies the signature or the "APIKey"; on failure fills `failure`.
  enum class TokenUse { Access, Request, None };
  bool authenticate(const HttpRequest& request, TokenUse use, Family family, Caller& caller,
                    HttpResponse& failure);
  HttpResponse unauthorized(const HttpRequest& request, Family family, const std::string& problem);

  HttpResponse envelope(const HttpRequest& request, int code, const std::string& message,
                        std::optional<Value> response = {},
                        std::vector<std::pair<std::string, Value>> extra = {});
  HttpResponse getResource(const HttpRequest& request, const std::string& path,
                           const Caller& caller);
  HttpResponse createChild(const HttpRequest& request, const std::string& parentId,
                           const Caller& caller);
  HttpResponse imageSignature(const HttpRequest& request, const std::string& userName,
                              const Caller& caller);
  HttpResponse uploadLimits(const HttpRequest& request, const std::string& userName,
                            const Caller& caller);

  Resolved resolve(const std::string& uri, const OrvantaPlatform::Map& args);
  void applyConfig(Value& object, const Config& config, bool inlineMode,
                   OrvantaPlatform::Map& expansions, const std::string& viewer, int depth);
  Config requestConfig(const HttpRequest& request, bool& inlineMode);

  Value userJSON(const UserRecord& user);
  Value nodeJSON(const NodeRecord& node);
  Value albumJSON(const AlbumRecord& album);
  Value imageJSON(const ImageRecord& image, bool asAlbumImage);
  Value defaultUploadLimits(const std::string& userName);
  std::string effectivePrivacy(const NodeRecord& node);
  std::string effectiveSecurity(const NodeRecord& node);
  std::string webHost(const std::string& user) const;
  void persist();

  EmulatorOptions options_;
  std::string apiHost_, uploadHost_, secureHost_, wwwHost_;
  std::mutex mutex_;
  ServiceState state_;
  OAuthVerifier verifier_;
  std::vector<std::pair<std::string, Fault>> faults_;
  std::vector<RecordedRequest> requests_;
  Value featureFlags_;
  std::optional<double> featureFlagsDate_;
  std::optional<Value> uploadLimitsOverride_;
  bool collectorDown_ = false;
};

}  // namespace OrvantaTesting
