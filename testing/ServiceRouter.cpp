#include "orvanta/testing/ServiceRouter.h"

#include <algorithm>
#include <cstdlib>
#include <typeindex>

#include "orvanta/platform/base/TextUtilities.h"

namespace OrvantaTesting {

using OrvantaPlatform::Array;
using OrvantaPlatform::Map;

namespace {

// Bounds the memory a long run can take; record() drops the oldest entry once this many are held.
constexpr std::size_t kMaxRecordedRequests = 10000;

// substr() clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Paths under this prefix get no injected fault or latency and leave no trace in the recorded
// requests, so looking at the emulator does not change what a test observes.
bool isInspection(const std::string& path) {
  return startsWith(path, "/__emulator/");
}

}  // namespace

// The API host and the admitAPI filter are registered before the areas add theirs, which puts the
// API host ahead of the areas' hosts. The filter captures this, so the table must not be used
// after the router is gone.
ServiceRouter::ServiceRouter(const EmulatorOptions& options, const std::string& filesDir)
    : service_(options, filesDir), faults_(options.maxWait) {
  RouteTable& routes = service_.routes;
  routes.addHost(service_.apiHost, ServiceFamily::API);
  routes.addFilter(ServiceFamily::API, [this](RouteCall& call) { return admitAPI(call); });
  areas_ = makeServiceAreas(service_);
  for (auto& area : areas_) area->addRoutes(routes);
}

ServiceRouter::~ServiceRouter() = default;

bool ServiceRouter::load(std::string& error) {
  std::lock_guard lock(mutex_);
  return service_.state.load(error);
}

// The callbacks capture this without owning it: the router has to outlive the server that calls
// them. The plan given to handle() carries the fault chosen by plan(), so the injector is not
// asked for a second one.
HttpHandler ServiceRouter::handler() {
  HttpHandler h;
  h.plan = [this](const HttpRequest& head) { return plan(head); };
  h.handle = [this](HttpRequest& request, const HttpPlan& p) { return handle(request, p); };
  h.dropped = [this](const HttpRequest& partial) { dropped(partial); };
  return h;
}

// Takes no lock, which relies on host names being registered only while the router is constructed.
std::vector<std::string> ServiceRouter::hostNames() const {
  std::vector<std::string> names;
  for (const auto& [host, family] : service_.routes.hosts()) names.push_back(host);
  return names;
}

// The caller must hold the mutex. The match is on the exact dynamic type, so asking for a base
// class of an area finds nothing; the template withArea() depends on this for its static_cast.
ServiceArea& ServiceRouter::area(const std::type_info& type) {
  for (auto& area : areas_) {
    const ServiceArea& candidate = *area;
    if (std::type_index(typeid(candidate)) == std::type_index(type)) return *area;
  }
  // Only the types that makeServiceAreas() makes are asked for.
  std::abort();
}

// The function runs with the mutex held, so calling back into a locking method of the router, such
// as addUser(), would deadlock.
void ServiceRouter::withArea(const std::type_info& type,
                             const std::function<void(ServiceArea&)>& f) {
  std::lock_guard lock(mutex_);
  f(area(type));
}

// ---------------------------------------------------------------------------
// Dispatch

HttpPlan ServiceRouter::plan(const HttpRequest& head) {
  if (isInspection(head.path)) return {};
  HttpPlan plan;
  {
    // The lock covers only the fault injector, which injectFault() and clearFaults() may change
    // from another thread.
    std::lock_guard lock(mutex_);
    plan = faults_.plan(head);
  }
  // Latency comes on top of the planned delay and applies without a fault too: a planned 200 ms
  // and a latency of 50 ms give 250 ms.
  plan.delay += service_.options.latency;
  return plan;
}

void ServiceRouter::record(const HttpRequest& request, int status,
                           std::optional<std::chrono::system_clock::time_point> received) {
  if (isInspection(request.path)) return;
  RecordedRequest r;
  r.method = request.method;
  r.host = request.host();
  r.path = request.path;
  r.query = request.query;
  r.headers = request.headers;
  r.bodySize = request.bodyLength;
  // Only the start of the body is kept, while bodySize holds the full length: with a cap of 1000,
  // a 5000-byte body is stored as its first 1000 bytes.
  r.body = request.body.substr(0, std::min(request.body.size(), service_.options.recordBodyCap));
  r.status = status;
  r.answeredAt = std::chrono::system_clock::now();
  r.receivedAt = received.value_or(r.answeredAt);
  // The copying above is done before the lock is taken, and callers must not hold the mutex.
  // Entries are appended when answered, so overlapping requests may stand in another order than
  // they arrived.
  std::lock_guard lock(mutex_);
  if (requests_.size() >= kMaxRecordedRequests) requests_.pop_front();
  requests_.push_back(std::move(r));
}

void ServiceRouter::dropped(const HttpRequest& partial) {
  // Status 0 marks a request that got no answer; with no start time given, receivedAt equals
  // answeredAt.
  record(partial, 0);
}

ServiceFamily ServiceRouter::familyOf(const HttpRequest& request) const {
  std::string host = request.host();
  std::optional<ServiceFamily> family = service_.routes.familyOfHost(host);
  // The API host is not settled yet, because it also serves the OAuth paths, which the last line
  // separates.
  if (family && *family != ServiceFamily::API) return *family;
  if (!family && host != "127.0.0.1" && host != "localhost") return ServiceFamily::Web;
  if (!family) {
    // Reached without a host name: tell the services apart by path and method.
    if (startsWith(request.path, "/com.snowplowanalytics.snowplow/") || request.path == "/i") {
      return ServiceFamily::Collector;
    }
    if (request.method == "PUT") return ServiceFamily::Upload;
  }
  return startsWith(request.path, "/services/oauth/") ? ServiceFamily::OAuth : ServiceFamily::API;
}

HttpResponse ServiceRouter::handle(HttpRequest& request, const HttpPlan& p) {
  const auto received = std::chrono::system_clock::now();
  // Answered before the host is looked at, so it works under any Host header. state() locks the
  // mutex itself and must therefore be called outside the locked block below.
  if (request.path == "/__emulator/state") {
    if (request.method != "GET") return textResponse(405, "", "text/plain");
    return jsonResponse(200, state());
  }
  ServiceFamily family = familyOf(request);
  HttpResponse response;
  const Fault* fault = p.fault ? &*p.fault : nullptr;
  {
    std::lock_guard lock(mutex_);
    // When the fault replaces the answer, route() is not run, so the request has no effect on the
    // service's records. With other faults the request is carried out in full and only its
    // response is altered afterwards.
    if (fault && FaultInjector::replacesAnswer(*fault)) {
      response = faults_.answer(request, *fault, family);
    } else {
      response = route(request, family);
    }
  }
  if (fault) faults_.shape(response, *fault);
  // Comes after shape(), so the recorded status is that of the final response, and after the
  // locked block, since record() takes the mutex.
  record(request, response.status, received);
  return response;
}

HttpResponse ServiceRouter::route(HttpRequest& request, ServiceFamily family) {
  // Only the API path is decoded; request.path keeps the form that was sent, which the signature
  // check needs.
  RouteCall call{
      request, family == ServiceFamily::API ? percentDecode(request.path) : request.path, {}, {}};
  // Filters see no captures yet, but what they write to call.caller reaches the handler, as the
  // same call object is passed on.
  for (const RouteFilter& filter : service_.routes.filters(family)) {
    if (auto answer = filter(call)) return std::move(*answer);
  }
  RouteTable::Match match = service_.routes.find(family, request.method, call.path);
  if (match.route) {
    call.captures = std::move(match.captures);
    return match.route->handler(call);
  }
  // An unmatched API path is not yet a 404, since resources are kept apart from the routes.
  if (family == ServiceFamily::API) return resourceFallback(call, match.pathMatched);
  return match.pathMatched ? methodNotAllowed(family, request) : notFound(family, request);
}

std::optional<HttpResponse> ServiceRouter::admitAPI(RouteCall& call) {
  const HttpRequest& request = call.request;
  // Checked before authentication, so a path outside the API gets 404 even when the request
  // carries no credentials.
  if (!startsWith(call.path, "/api/v2")) return envelope(request, 404, messageFor(404));
  HttpResponse failure;
  if (!service_.authenticate(request, ServiceContext::TokenUse::Access, ServiceFamily::API,
                             call.caller, failure)) {
    return failure;
  }
  // A caller without a user record, for instance one admitted by API key, skips this check.
  if (const UserRecord* user = service_.state.user(call.caller.user); user && user->suspended) {
    return envelope(request, 402, messageFor(402));
  }
  return std::nullopt;
}

HttpResponse ServiceRouter::resourceFallback(RouteCall& call, bool pathMatched) {
  const HttpRequest& request = call.request;
  const ApiResources& resources = service_.resources;
  // A path may have a route for one method and also name a resource. If only POST is routed there,
  // a GET must go on to the resource below; 405 is right at this point only when no resource has
  // the path.
  if (pathMatched && !resources.names(call.path))
    return methodNotAllowed(ServiceFamily::API, request);
  if (request.method == "GET" || request.method == "HEAD") {
    return resources.get(request, call.path, call.caller);
  }
  // Resolved just to learn whether the object exists, so a DELETE gets 405 on an existing album
  // and 404 on an unknown one.
  int status = resources.resolve(call.path, {}).found ? 405 : 404;
  return envelope(request, status, messageFor(status));
}

// ---------------------------------------------------------------------------
// The in-process API

void ServiceRouter::addUser(const std::string& name, const std::string& password,
                            std::optional<std::string> mfaCode) {
  std::lock_guard lock(mutex_);
  service_.state.addUser(name, password, std::move(mfaCode));
  service_.persist();
}

bool ServiceRouter::hasUser(const std::string& name) {
  std::lock_guard lock(mutex_);
  return service_.state.user(name) != nullptr;
}

void ServiceRouter::setUserSuspended(const std::string& user, bool suspended) {
  std::lock_guard lock(mutex_);
  // An unknown user is ignored without an error. changed() must follow the assignment and come
  // before persist(), so that the new value is what gets noted and saved.
  if (UserRecord* record = service_.state.user(user)) {
    record->suspended = suspended;
    service_.state.changed(*record);
  }
  service_.persist();
}

std::pair<std::string, std::string> ServiceRouter::issueAccessToken(const std::string& user) {
  std::lock_guard lock(mutex_);
  // An unknown user gives a pair of empty strings, which callers can test for.
  if (!service_.state.user(user)) return {};
  TokenRecord& token = service_.state.issueToken(TokenRecord::Kind::Access, user);
  return {token.key, token.secret};
}

void ServiceRouter::revokeTokens(const std::string& user) {
  std::lock_guard lock(mutex_);
  service_.state.revokeTokens(user);
}

std::string ServiceRouter::rootNodeUri(const std::string& user) {
  std::lock_guard lock(mutex_);
  const UserRecord* record = service_.state.user(user);
  return record ? "/api/v2/node/" + record->rootNodeId : std::string();
}

void ServiceRouter::setCartItemCount(const std::string& user, int count) {
  std::lock_guard lock(mutex_);
  if (UserRecord* record = service_.state.user(user)) {
    record->cartItemCount = count;
    service_.state.changed(*record);
  }
  service_.persist();
}

void ServiceRouter::injectFault(const std::string& pathPrefix, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.inject(pathPrefix, std::move(fault));
}

void ServiceRouter::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<RecordedRequest> ServiceRouter::requests() {
  std::lock_guard lock(mutex_);
  // Returns a copy, oldest first, that later requests and clearRequests() do not affect.
  return {requests_.begin(), requests_.end()};
}

void ServiceRouter::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::vector<UploadedFile> ServiceRouter::uploads() {
  std::lock_guard lock(mutex_);
  ServiceState& state = service_.state;
  std::vector<UploadedFile> out;
  for (const auto& key : state.imageOrder) {
    const ImageRecord* image = state.image(key);
    // The order list may name an image that has no record any more; it is passed over.
    if (!image) continue;
    UploadedFile file;
    file.user = image->user;
    file.fileName = image->fileName;
    file.md5 = image->md5;
    file.size = image->size;
    file.albumUri = "/api/v2/album/" + image->albumKey;
    const AlbumRecord* album = state.album(image->albumKey);
    // If the album or its node is missing, albumUrlName stays empty while the URIs are still built
    // from the image's own keys. For image "a1" in album "k1", albumImageUri is
    // /api/v2/album/k1/image/a1-0.
    const NodeRecord* node = album ? state.node(album->nodeId) : nullptr;
    file.albumUrlName = node ? node->urlName : std::string();
    file.imageUri = "/api/v2/image/" + image->key + "-0";
    file.albumImageUri = file.albumUri + "/image/" + image->key + "-0";
    file.bytes = state.bytesOf(*image);
    file.headers = image->headers;
    out.push_back(std::move(file));
  }
  return out;
}

std::vector<Value> ServiceRouter::analyticsEvents() {
  std::lock_guard lock(mutex_);
  return service_.state.events;
}

Value ServiceRouter::state() {
  std::lock_guard lock(mutex_);
  ServiceState& state = service_.state;
  Array users, nodes, albums, uploads;
  for (const auto& name : state.userOrder) {
    // at() throws for a missing name, so userOrder must list only existing users; nodes and images
    // without a record are skipped instead.
    const UserRecord& u = state.users.at(name);
    users.push_back(Map{{"name", u.name},
                        {"refTag", u.refTag},
                        {"rootNodeUri", "/api/v2/node/" + u.rootNodeId},
                        {"mfaRequired", u.mfaCode.has_value()},
                        {"suspended", u.suspended},
                        {"cartItemCount", u.cartItemCount}});
  }
  for (const auto& id : state.nodeOrder) {
    const NodeRecord* node = state.node(id);
    if (!node) continue;
    Value v = service_.views.node(*node);
    // The view does not supply the owner under this key here, so it is added to the copy; this
    // needs the view to be a map.
    v.asMap()->set("User", node->user);
    nodes.push_back(std::move(v));
  }
  for (const auto& [key, album] : state.albums) {
    // An album without a node is still listed, under the name "Bio" and with empty nodeUri and
    // urlName.
    const NodeRecord* node = state.node(album.nodeId);
    albums.push_back(Map{{"uri", "/api/v2/album/" + key},
                         {"user", album.user},
                         {"nodeUri", node ? "/api/v2/node/" + node->id : ""},
                         {"name", node ? node->name : "Bio"},
                         {"urlName", node ? node->urlName : ""},
                         {"imageCount", album.imageCount}});
  }
  for (const auto& key : state.imageOrder) {
    const ImageRecord* image = state.image(key);
    if (!image) continue;
    uploads.push_back(Map{{"name", image->fileName},
                          {"user", image->user},
                          {"md5", image->md5},
                          {"size", static_cast<long long>(image->size)},
                          {"album", "/api/v2/album/" + image->albumKey},
                          {"imageUri", "/api/v2/image/" + image->key + "-0"}});
  }
  // requestCount is the number of requests still held, so it stops at 10000, drops to zero after
  // clearRequests() and leaves out inspection requests.
  return Map{{"users", users},
             {"nodes", nodes},
             {"albums", albums},
             {"uploads", uploads},
             {"analyticsEvents", Array(state.events)},
             {"requestCount", static_cast<long long>(requests_.size())}};
}

}  // namespace OrvantaTesting
