#include "testing/ServiceRouter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "platform/base/TextUtilities.h"

namespace OrvantaTesting {

using OrvantaPlatform::Array;
using OrvantaPlatform::equalsIgnoringCase;
using OrvantaPlatform::Map;

struct RouterCaller {
  bool signedRequest = false;
  bool apiKey = false;
  std::string user;  // from an access token
  std::string token;
  std::string permissions;
};

// The "_config" of a request or of one of its expansions.
struct ExpansionConfig {
  std::optional<std::vector<std::string>> filter;
  std::optional<std::vector<std::string>> filterUri;
  bool shortUris = false;
  std::vector<std::pair<std::string, ExpansionConfig>> expand;
  Map args;
};

struct ResolvedResource {
  bool found = false;
  std::string locator;
  Value value;
  std::string owner;
  bool isPublic = false;
};

namespace {

constexpr std::size_t kMaxRecordedRequests = 10000;
constexpr const char* kUploadMethod = "orva.images.upload";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string lower(std::string_view text) {
  return OrvantaPlatform::asciiLowercased(text);
}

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

// The envelope's "Message" for a code.
const char* messageFor(int code) {
  if (code == 200) return "Ok";
  const char* phrase = reasonPhrase(code);
  return phrase ? phrase : "Error";
}

std::vector<std::string> stringList(const Value& v) {
  std::vector<std::string> out;
  if (const Array* list = v.asArray()) {
    for (const Value& item : *list) {
      if (const std::string* s = item.asString()) out.push_back(*s);
    }
  }
  return out;
}

std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? text.npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void mergeArgs(Map& into, const Value& source) {
  if (const Map* m = source.asMap()) {
    for (const auto& [key, value] : *m) into.set(key, value);
  }
}

ExpansionConfig parseConfig(const Value& v) {
  ExpansionConfig config;
  if (const Value* f = v.get("filter"); f && f->isArray()) config.filter = stringList(*f);
  if (const Value* f = v.get("filteruri"); f && f->isArray()) config.filterUri = stringList(*f);
  config.shortUris = v.getBool("shorturis").value_or(false);
  if (const Value* args = v.get("args")) mergeArgs(config.args, *args);
  if (const Value* groups = v.get("multiargs"); groups && groups->asArray()) {
    for (const Value& group : *groups->asArray()) mergeArgs(config.args, group);
  }
  if (const Value* expand = v.get("expand"); expand && expand->asMap()) {
    for (const auto& [key, sub] : *expand->asMap())
      config.expand.emplace_back(key, parseConfig(sub));
  }
  return config;
}

std::string queryValue(const std::string& query, std::string_view name) {
  for (const auto& [key, value] : parseFormPairs(query)) {
    if (key == name) return value;
  }
  return {};
}

// A body's parameters: form pairs, or the string/bool/number members of a
// JSON object. Nothing when the body is neither.
std::optional<Map> bodyParameters(const HttpRequest& request) {
  std::string type = lower(request.header("Content-Type"));
  if (startsWith(type, "application/x-www-form-urlencoded")) {
    Map map;
    for (auto& [key, value] : parseFormPairs(request.body)) map.set(key, value);
    return map;
  }
  if (request.body.empty()) return Map{};
  auto parsed = Value::fromJSON(request.body);
  if (!parsed || !parsed->isMap()) return std::nullopt;
  return *parsed->asMap();
}

std::optional<std::string> textMember(const Map& map, std::string_view key) {
  const Value* v = map.find(key);
  if (!v) return std::nullopt;
  if (const std::string* s = v->asString()) return *s;
  return std::nullopt;
}

std::optional<bool> boolMember(const Map& map, std::string_view key) {
  const Value* v = map.find(key);
  if (!v) return std::nullopt;
  if (auto b = v->asBool()) return b;
  if (const std::string* s = v->asString()) {
    if (*s == "true") return true;
    if (*s == "false") return false;
  }
  return std::nullopt;
}

// Code points of UTF-8 text; invalid bytes count as one code point each.
std::vector<std::uint32_t> codePoints(const std::string& text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    std::uint32_t cp = extra == 0 ? c : (c & (0x3F >> extra));
    std::size_t j = 1;
    for (; j <= static_cast<std::size_t>(extra) && i + j < text.size(); ++j) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
    }
    out.push_back(cp);
    i += j;
  }
  return out;
}

std::optional<std::string> urlNameProblem(const std::string& urlName) {
  std::vector<std::uint32_t> cps = codePoints(urlName);
  if (cps.empty()) return "UrlName must not be empty";
  if (cps.size() > 64) return "UrlName must be at most 64 characters";
  std::uint32_t first = cps.front();
  if (first < 0x80 && !((first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9'))) {
    return "UrlName must start with a capital letter or a number";
  }
  for (std::uint32_t cp : cps) {
    bool ok = cp >= 0x80 || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') ||
              (cp >= '0' && cp <= '9') || cp == '-';
    if (!ok) return "UrlName may contain only letters, numbers and hyphens";
  }
  return std::nullopt;
}

// The service's own URL name for a title without one.
std::string makeUrlName(const std::string& title) {
  std::string_view t = title;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < t.size() && count < 60;) {
    auto c = static_cast<unsigned char>(t[i]);
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length == 1) {
      out.push_back(std::isalnum(c) || c == '-' ? static_cast<char>(c) : '-');
    } else {
      out.append(t.substr(i, length));
    }
    i += length;
    ++count;
  }
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  if (out.empty()) out = "Untitled";
  return out;
}

Value uriEntry(const std::string& uri, const std::string& locator, bool many,
               const std::string& description) {
  return Map{{"Uri", uri},
             {"Locator", locator},
             {"LocatorType", many ? "Objects" : "Object"},
             {"UriDescription", description},
             {"EndpointType", locator}};
}

bool isVideoName(const std::string& fileName) {
  static const std::set<std::string> kVideo = {"3g2", "3gp", "3gp2", "3gpp", "avi", "h264", "m4a",
                                               "m4v", "mp4", "mpeg", "mov",  "mts", "qt"};
  auto dot = fileName.rfind('.');
  return dot != std::string::npos && kVideo.count(lower(fileName.substr(dot + 1)));
}

Value fileType(const char* extension, const char* mime, std::vector<const char*> magic,
               int offset = 0) {
  Array bytes;
  for (const char* m : magic) bytes.push_back(m);
  return Map{
      {"Extension", extension}, {"Mime", mime}, {"MagicBytes", bytes}, {"ByteOffset", offset}};
}

struct SizeChoice {
  const char* code;
  int width;
  int height;
};

SizeChoice sizeFor(const std::string& maxSize) {
  if (maxSize == "ImageSizeThumb") return {"Th", 150, 113};
  if (maxSize == "ImageSizeSmall") return {"S", 400, 300};
  if (maxSize == "ImageSizeMedium") return {"M", 600, 450};
  if (maxSize == "ImageSizeLarge") return {"L", 800, 600};
  if (maxSize == "ImageSizeXLarge") return {"XL", 1024, 768};
  if (maxSize == "ImageSizeX2Large") return {"X2", 1280, 960};
  if (maxSize == "ImageSizeX3Large") return {"X3", 1600, 1200};
  return {"O", 2000, 1500};
}

std::string fileExtension(const std::string& fileName) {
  auto dot = fileName.rfind('.');
  return dot == std::string::npos ? std::string() : lower(fileName.substr(dot + 1));
}

}  // namespace

ServiceRouter::ServiceRouter(const EmulatorOptions& options)
    : options_(options),
      apiHost_("api." + options.domain),
      uploadHost_("upload." + options.domain),
      secureHost_("secure." + options.domain),
      wwwHost_("www." + options.domain),
      state_(options.domain, options.stateDir),
      verifier_(options.consumerKey, options.consumerSecret, options.timestampWindow),
      featureFlags_(Map{}) {}

bool ServiceRouter::load(std::string& error) {
  std::lock_guard lock(mutex_);
  return state_.load(error);
}

HttpHandler ServiceRouter::handler() {
  HttpHandler h;
  h.plan = [this](const HttpRequest& head) { return plan(head); };
  h.handle = [this](HttpRequest& request, const HttpPlan& p) { return handle(request, p); };
  h.dropped = [this](const HttpRequest& partial) { dropped(partial); };
  return h;
}

void ServiceRouter::persist() {
  state_.save();
}

std::string ServiceRouter::webHost(const std::string& user) const {
  return "https://" + lower(user) + "." + options_.domain;
}

// ---------------------------------------------------------------------------
// Faults and recording

HttpPlan ServiceRouter::plan(const HttpRequest& head) {
  HttpPlan result;
  if (startsWith(head.path, "/__emulator/")) return result;
  std::lock_guard lock(mutex_);
  std::string host = head.host();
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    const std::string& prefix = it->first;
    const Fault& f = it->second;
    bool pathMatches = f.exactPath ? head.path == prefix : startsWith(head.path, prefix);
    if (!pathMatches || (!f.method.empty() && f.method != head.method) ||
        (!f.host.empty() && !equalsIgnoringCase(f.host, host))) {
      continue;
    }
    result.fault = f;
    if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    break;
  }
  if (result.fault) {
    const Fault& f = *result.fault;
    if (f.kind == Fault::Kind::Delay) result.delay = std::min(f.delay, options_.maxWait);
    if (f.kind == Fault::Kind::DropRequest) {
      result.dropRequestAfter = f.dropAfter.value_or(head.announcedLength / 2);
    }
  }
  return result;
}

void ServiceRouter::record(const HttpRequest& request, int status) {
  if (startsWith(request.path, "/__emulator/")) return;
  RecordedRequest r;
  r.method = request.method;
  r.host = request.host();
  r.path = request.path;
  r.query = request.query;
  r.headers = request.headers;
  r.bodySize = request.body.size();
  r.body = request.body.substr(0, std::min(request.body.size(), options_.recordBodyCap));
  r.status = status;
  std::lock_guard lock(mutex_);
  if (requests_.size() >= kMaxRecordedRequests) requests_.erase(requests_.begin());
  requests_.push_back(std::move(r));
}

void ServiceRouter::dropped(const HttpRequest& partial) {
  record(partial, 0);
}

ServiceRouter::Family ServiceRouter::familyOf(const HttpRequest& request) const {
  std::string host = request.host();
  if (host == uploadHost_) return Family::Upload;
  if (host == lower(options_.analyticsHost)) return Family::Collector;
  if (host == secureHost_ || host == wwwHost_) return Family::Web;
  if (host == apiHost_ || host == "127.0.0.1" || host == "localhost") {
    if (host != apiHost_) {
      // Reached without a host name: tell the services apart by path and method.
      if (startsWith(request.path, "/com.snowplowanalytics.snowplow/") || request.path == "/i") {
        return Family::Collector;
      }
      if (request.method == "PUT") return Family::Upload;
    }
    return startsWith(request.path, "/services/oauth/") ? Family::OAuth : Family::API;
  }
  return Family::Web;
}

HttpResponse ServiceRouter::faultResponse(const HttpRequest& request, const Fault& fault,
                                          Family family) {
  HttpResponse response;
  switch (fault.kind) {
    case Fault::Kind::MalformedJSON:
      response = textResponse(200, R"({"Code":200,"Message":"Ok","Response":{"Uri":"/api/v2)",
                              "application/json; charset=utf-8");
      break;
    case Fault::Kind::Redirect: {
      int status = fault.status >= 300 && fault.status < 400 ? fault.status : 302;
      response = envelope(request, status, messageFor(status));
      response.setHeader("Location", fault.location);
      break;
    }
    default: {
      int status = fault.status;
      if (!fault.body.empty()) {
        std::string type = fault.body.front() == '{' || fault.body.front() == '['
                               ? "application/json; charset=utf-8"
                               : "text/plain; charset=utf-8";
        response = textResponse(status, fault.body, type);
      } else if (family == Family::Upload) {
        response = jsonResponse(status, Map{{"stat", "fail"},
                                            {"method", kUploadMethod},
                                            {"code", 5},
                                            {"message", "A system error occurred"}});
      } else if (family == Family::Collector || family == Family::Web) {
        response = textResponse(status, "", "text/plain");
      } else if (family == Family::OAuth) {
        response = formResponse(status, "oauth_problem=service_error");
      } else {
        response = envelope(request, status, messageFor(status));
      }
      break;
    }
  }
  return response;
}

HttpResponse ServiceRouter::handle(HttpRequest& request, const HttpPlan& p) {
  if (request.path == "/__emulator/state") {
    if (request.method != "GET") return textResponse(405, "", "text/plain");
    return jsonResponse(200, state());
  }
  Family family = familyOf(request);
  HttpResponse response;
  const Fault* fault = p.fault ? &*p.fault : nullptr;
  bool replaces =
      fault && (fault->kind == Fault::Kind::Status || fault->kind == Fault::Kind::MalformedJSON ||
                fault->kind == Fault::Kind::Redirect);
  if (replaces) {
    std::lock_guard lock(mutex_);
    response = faultResponse(request, *fault, family);
  } else {
    std::lock_guard lock(mutex_);
    response = route(request, family);
  }
  if (fault && fault->kind == Fault::Kind::Drop) {
    response.dropAfter = fault->dropAfter.value_or(response.body.size() / 2);
  }
  if (fault && fault->kind == Fault::Kind::Trickle) {
    std::size_t chunk = std::max<std::size_t>(1, fault->chunkSize);
    std::size_t pauses = (response.body.size() + chunk - 1) / chunk;
    pauses = pauses > 0 ? pauses - 1 : 0;
    response.trickleChunk = chunk;
    // The whole trickle stays within maxWait.
    auto budget = pauses > 0 ? options_.maxWait / static_cast<long>(pauses) : options_.maxWait;
    response.trickleDelay = std::min(fault->delay, budget);
  }
  record(request, response.status);
  return response;
}

HttpResponse ServiceRouter::route(HttpRequest& request, Family family) {
  switch (family) {
    case Family::API:
      return routeAPI(request);
    case Family::OAuth:
      return routeOAuth(request);
    case Family::Upload:
      return routeUpload(request);
    case Family::Collector:
      return routeCollector(request);
    case Family::Web:
      if (request.host() != secureHost_ && request.host() != wwwHost_) {
        return textResponse(421, "unknown host\n", "text/plain");
      }
      if (request.method != "GET" && request.method != "HEAD") {
        return textResponse(405, "", "text/plain");
      }
      return textResponse(200, "<!DOCTYPE html><html><body><h1>Orvanta</h1></body></html>\n",
                          "text/html; charset=utf-8");
  }
  return textResponse(500, "", "text/plain");
}

// ---------------------------------------------------------------------------
// Authentication

HttpResponse ServiceRouter::unauthorized(const HttpRequest& request, Family family,
                                         const std::string& problem) {
  HttpResponse response;
  switch (family) {
    case Family::OAuth:
      response = formResponse(401, "oauth_problem=" + problem);
      break;
    case Family::Upload:
      response = jsonResponse(401, Map{{"stat", "fail"},
                                       {"method", kUploadMethod},
                                       {"code", 31},
                                       {"message", "Invalid access"},
                                       {"Problem", problem}});
      break;
    default:
      response = envelope(request, 401, messageFor(401), std::nullopt, {{"Problem", problem}});
      break;
  }
  response.setHeader("WWW-Authenticate", "OAuth realm=\"https://" + apiHost_ +
                                             "/\", oauth_problem=\"" + problem + "\"");
  return response;
}

bool ServiceRouter::authenticate(const HttpRequest& request, TokenUse use, Family family,
                                 Caller& caller, HttpResponse& failure) {
  std::string authorization = request.header("Authorization");
  if (!authorization.empty()) {
    std::string host = lower(request.header("Host"));
    if (host.size() > 4 && host.compare(host.size() - 4, 4, ":443") == 0)
      host.resize(host.size() - 4);
    SignedRequest signedRequest{request.method, "https://" + host + request.path, request.query,
                                request.header("Content-Type"), request.body};
    auto lookup = [&](const std::string& key) -> std::optional<std::string> {
      TokenRecord* token = state_.token(key);
      if (!token) return std::nullopt;
      switch (use) {
        case TokenUse::Access:
          if (token->kind == TokenRecord::Kind::Access) return token->secret;
          break;
        case TokenUse::Request:
          if (token->kind == TokenRecord::Kind::Request && !token->user.empty()) {
            return token->secret;
          }
          break;
        case TokenUse::None:
          break;
      }
      return std::nullopt;
    };
    auto outcome = verifier_.verify(signedRequest, authorization, lookup);
    if (!outcome.ok) {
      failure = unauthorized(request, family, outcome.problem);
      return false;
    }
    caller.signedRequest = true;
    caller.token = outcome.token;
    if (TokenRecord* token = state_.token(outcome.token)) {
      caller.user = token->user;
      caller.permissions = token->permissions;
    }
    return true;
  }
  if (use != TokenUse::Access || family == Family::Upload) {
    failure = unauthorized(request, family, "parameter_absent");
    return false;
  }
  std::string key = queryValue(request.query, "APIKey");
  if (key.empty()) key = request.header("APIKey");
  if (!key.empty() && key == options_.consumerKey) {
    caller.apiKey = true;
    return true;
  }
  failure =
      unauthorized(request, family, key.empty() ? "parameter_absent" : "consumer_key_unknown");
  return false;
}

// ---------------------------------------------------------------------------
// The API

HttpResponse ServiceRouter::envelope(const HttpRequest& request, int code,
                                     const std::string& message, std::optional<Value> response,
                                     std::vector<std::pair<std::string, Value>> extra) {
  Map body{
      {"Request", Map{{"Version", "v2"}, {"Method", request.method}, {"Uri", request.target}}}};
  if (response) body.set("Response", std::move(*response));
  for (auto& [key, value] : extra) body.set(key, std::move(value));
  body.set("Code", code);
  body.set("Message", message);
  return jsonResponse(code, body);
}

ServiceRouter::Config ServiceRouter::requestConfig(const HttpRequest& request, bool& inlineMode) {
  Config config;
  Pairs query = parseFormPairs(request.query);
  inlineMode = false;
  for (const auto& [key, value] : query) {
    if (key == "_config") {
      if (auto parsed = Value::fromJSON(value); parsed && parsed->isMap()) {
        Config fromJSON = parseConfig(*parsed);
        config.filter = fromJSON.filter ? fromJSON.filter : config.filter;
        config.filterUri = fromJSON.filterUri ? fromJSON.filterUri : config.filterUri;
        config.shortUris = config.shortUris || fromJSON.shortUris;
        for (auto& e : fromJSON.expand) config.expand.push_back(std::move(e));
        for (const auto& [k, v] : fromJSON.args) config.args.set(k, v);
      }
    } else if (key == "_expandmethod") {
      inlineMode = value == "inline";
    } else if (key == "_filter") {
      config.filter = commaList(value);
    } else if (key == "_filteruri") {
      config.filterUri = commaList(value);
    } else if (key == "_shorturis") {
      config.shortUris = value.empty() || value == "true";
    } else if (key == "_expand") {
      for (const auto& name : commaList(value)) config.expand.emplace_back(name, Config{});
    } else if (!key.empty() && key.front() != '_' && key != "APIKey") {
      config.args.set(key, value);
    }
  }
  return config;
}

std::string ServiceRouter::effectivePrivacy(const NodeRecord& node) {
  int level = 0;
  const NodeRecord* current = &node;
  for (int depth = 0; current && depth < 64; ++depth) {
    int own = current->privacy == "Private" ? 2 : current->privacy == "Unlisted" ? 1 : 0;
    level = std::max(level, own);
    current = state_.node(current->parentId);
  }
  return level == 2 ? "Private" : level == 1 ? "Unlisted" : "Public";
}

std::string ServiceRouter::effectiveSecurity(const NodeRecord& node) {
  const NodeRecord* current = &node;
  for (int depth = 0; current && depth < 64; ++depth) {
    if (current->securityType != "None") return current->securityType;
    current = state_.node(current->parentId);
  }
  return "None";
}

Value ServiceRouter::userJSON(const UserRecord& user) {
  std::string base = "/api/v2/user/" + user.name;
  Map uris{
      {"Node", uriEntry("/api/v2/node/" + user.rootNodeId, "Node", false, "User's root node")},
      {"Folder",
       uriEntry("/api/v2/folder/user/" + user.name, "Folder", false, "User's root folder")},
      {"UserAlbums", uriEntry(base + "!albums", "Album", true, "All of user's albums")},
      {"UploadLimits", uriEntry(base + "!uploadlimits", "UploadLimits", false, "Upload limits")},
      {"UnlockUser", uriEntry(base + "!unlock", "User", false, "Unlock user")},
      {"BioImage", uriEntry(base + "!bioimage", "BioImage", false, "User bio image")},
      {"CoverImage", uriEntry(base + "!coverimage", "CoverImage", false, "User cover image")},
      {"UserTrial", uriEntry(base + "!trial", "UserTrial", false, "Trial information")}};
  return Map{{"Uri", base},
             {"NickName", user.name},
             {"Name", user.name},
             {"RefTag", user.refTag},
             {"WebUri", webHost(user.name)},
             {"ViewPassHint", ""},
             {"Plan", "Basic"},
             {"IsTrial", false},
             {"AccountStatus", user.suspended ? "Suspended" : "Active"},
             {"ImageCount", static_cast<long long>(std::count_if(
                                state_.images.begin(), state_.images.end(),
                                [&](const auto& e) { return e.second.user == user.name; }))},
             {"Uris", uris}};
}

Value ServiceRouter::nodeJSON(const NodeRecord& node) {
  std::string uri = "/api/v2/node/" + node.id;
  Map uris{{"User", uriEntry("/api/v2/user/" + node.user, "User", false, "User")}};
  if (!node.parentId.empty()) {
    uris.set("ParentNode", uriEntry("/api/v2/node/" + node.parentId, "Node", false, "Parent node"));
  }
  uris.set("ParentNodes", uriEntry(uri + "!parents", "Node", true, "Hierarchy of nodes"));
  if (node.type == "Folder") {
    uris.set("ChildNodes", uriEntry(uri + "!children", "Node", true, "Child nodes"));
  }
  if (node.type == "Album") {
    uris.set("Album", uriEntry("/api/v2/album/" + node.albumKey, "Album", false, "Album by key"));
  }
  uris.set("HighlightImage",
           uriEntry("/api/v2/highlight/node/" + node.id, "Image", false, "Highlight image"));
  std::string path = state_.urlPath(node);
  return Map{{"Uri", uri},
             {"NodeID", node.id},
             {"Name", node.name},
             {"UrlName", node.urlName},
             {"Type", node.type},
             {"Description", node.description},
             {"Privacy", node.privacy},
             {"SecurityType", node.securityType},
             {"EffectivePrivacy", effectivePrivacy(node)},
             {"EffectiveSecurityType", effectiveSecurity(node)},
             {"HasChildren", !node.children.empty()},
             {"IsRoot", node.parentId.empty()},
             {"UrlPath", path.empty() ? "/" : path},
             {"WebUri", webHost(node.user) + path},
             {"DateAdded", isoDate(node.dateAdded)},
             {"DateModified", isoDate(node.dateAdded)},
             {"Uris", uris}};
}

Value ServiceRouter::albumJSON(const AlbumRecord& album) {
  std::string uri = "/api/v2/album/" + album.key;
  const NodeRecord* node = state_.node(album.nodeId);
  Map uris{{"AlbumImages", uriEntry(uri + "!images", "AlbumImage", true, "Images from album")},
           {"User", uriEntry("/api/v2/user/" + album.user, "User", false, "User")}};
  if (node) {
    uris.set("Node", uriEntry("/api/v2/node/" + node->id, "Node", false, "Node"));
    uris.set("HighlightImage",
             uriEntry("/api/v2/highlight/node/" + node->id, "Image", false, "Highlight image"));
  }
  std::string path = node ? state_.urlPath(*node) : std::string("/Bio");
  double updated = 0;
  if (!album.images.empty()) {
    if (const ImageRecord* last = state_.image(album.images.back())) updated = last->dateUploaded;
  }
  return Map{{"Uri", uri},
             {"AlbumKey", album.key},
             {"NodeID", node ? node->id : ""},
             {"Name", node ? node->name : "Bio"},
             {"Title", node ? node->name : "Bio"},
             {"UrlName", node ? node->urlName : "Bio"},
             {"Description", node ? node->description : ""},
             {"Privacy", node ? node->privacy : "Public"},
             {"SecurityType", node ? node->securityType : "None"},
             {"ImageCount", album.imageCount},
             {"UrlPath", path},
             {"WebUri", webHost(album.user) + path},
             {"ImagesLastUpdated", isoDate(updated)},
             {"AllowDownloads", true},
             {"Uris", uris}};
}

Value ServiceRouter::imageJSON(const ImageRecord& image, bool asAlbumImage) {
  std::string imageUri = "/api/v2/image/" + image.key + "-0";
  std::string albumUri = "/api/v2/album/" + image.albumKey;
  bool video = isVideoName(image.fileName);
  Map uris;
  if (asAlbumImage) uris.set("Image", uriEntry(imageUri, "Image", false, "Image"));
  uris.set("ImageAlbum", uriEntry(albumUri, "Album", false, "Album containing the image"));
  uris.set("ImageSizes", uriEntry(imageUri + "!sizes", "ImageSizes", false, "Sizes available"));
  uris.set("LargestImage",
           uriEntry(imageUri + "!largestimage", "LargestImage", false, "Largest size"));
  uris.set("ImageMetadata", uriEntry(imageUri + "!metadata", "ImageMetadata", false, "Metadata"));
  std::string ext = fileExtension(image.fileName);
  std::string format = ext;
  std::transform(format.begin(), format.end(), format.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const AlbumRecord* album = state_.album(image.albumKey);
  const NodeRecord* node = album ? state_.node(album->nodeId) : nullptr;
  std::string path = node ? state_.urlPath(*node) : std::string("/Bio");
  std::string photos = "https://photos." + options_.domain + "/photos/i-" + image.key + "/0/";
  return Map{{"Uri", asAlbumImage ? albumUri + "/image/" + image.key + "-0" : imageUri},
             {"ImageKey", image.key},
             {"FileName", image.fileName},
             {"Title", ""},
             {"Caption", ""},
             {"Keywords", ""},
             {"Format", format},
             {"IsVideo", video},
             {"Hidden", false},
             {"Processing", false},
             {"ArchivedMD5", image.md5},
             {"ArchivedSize", static_cast<long long>(image.bytes.size())},
             {"OriginalSize", static_cast<long long>(image.bytes.size())},
             {"Date", isoDate(image.dateUploaded)},
             {"LastUpdated", isoDate(image.dateUploaded)},
             {"WebUri", webHost(image.user) + path + "/i-" + image.key},
             {"ThumbnailUrl", photos + "Th/i-" + image.key + "-Th." + (ext.empty() ? "jpg" : ext)},
             {"Uris", uris}};
}

ServiceRouter::Resolved ServiceRouter::resolve(const std::string& uriText, const Map& givenArgs) {
  Resolved r;
  std::string uri = uriText;
  Map args = givenArgs;
  if (auto q = uri.find('?'); q != std::string::npos) {
    for (auto& [key, value] : parseFormPairs(uri.substr(q + 1))) args.set(key, value);
    uri.resize(q);
  }
  std::string path = percentDecode(uri);
  std::string action;
  if (auto bang = path.find('!'); bang != std::string::npos) {
    action = path.substr(bang + 1);
    path.resize(bang);
  }

  if (startsWith(path, "/api/v2/node/")) {
    NodeRecord* node = state_.node(path.substr(13));
    if (!node) return r;
    r.owner = node->user;
    r.isPublic = effectivePrivacy(*node) == "Public";
    r.locator = "Node";
    if (action.empty()) {
      r.value = nodeJSON(*node);
    } else if (action == "children") {
      Array children;
      for (const auto& id : node->children) {
        if (NodeRecord* child = state_.node(id)) children.push_back(nodeJSON(*child));
      }
      r.value = children;
    } else if (action == "parents") {
      Array parents;
      for (NodeRecord* p = state_.node(node->parentId); p; p = state_.node(p->parentId)) {
        parents.push_back(nodeJSON(*p));
        if (parents.size() > 64) break;
      }
      r.value = parents;
    } else {
      return r;
    }
    r.found = true;
    return r;
  }
  if (startsWith(path, "/api/v2/album/")) {
    std::string rest = path.substr(14);
    std::string imagePart;
    if (auto slash = rest.find("/image/"); slash != std::string::npos) {
      imagePart = rest.substr(slash + 7);
      rest.resize(slash);
    }
    AlbumRecord* album = state_.album(rest);
    if (!album) return r;
    NodeRecord* node = state_.node(album->nodeId);
    r.owner = album->user;
    r.isPublic = !node || effectivePrivacy(*node) == "Public";
    if (!imagePart.empty()) {
      ImageRecord* image = state_.image(imagePart.substr(0, imagePart.find('-')));
      if (!image || image->albumKey != album->key || !action.empty()) return r;
      r.locator = "AlbumImage";
      r.value = imageJSON(*image, true);
    } else if (action.empty()) {
      r.locator = "Album";
      r.value = albumJSON(*album);
    } else if (action == "images") {
      Array list;
      for (const auto& key : album->images) {
        if (ImageRecord* image = state_.image(key)) list.push_back(imageJSON(*image, true));
      }
      r.locator = "AlbumImage";
      r.value = list;
    } else {
      return r;
    }
    r.found = true;
    return r;
  }
  if (startsWith(path, "/api/v2/highlight/node/")) {
    NodeRecord* node = state_.node(path.substr(23));
    if (!node || !action.empty()) return r;
    // The newest image of the album, or of the first album below a folder.
    const AlbumRecord* album = state_.album(node->albumKey);
    if (!album && node->type == "Folder") {
      for (const auto& id : state_.nodeOrder) {
        const NodeRecord* n = state_.node(id);
        const AlbumRecord* a = n ? state_.album(n->albumKey) : nullptr;
        if (a && !a->images.empty() && state_.isWithin(*n, node->id)) {
          album = a;
          break;
        }
      }
    }
    if (!album || album->images.empty()) return r;
    ImageRecord* image = state_.image(album->images.back());
    if (!image) return r;
    r.owner = node->user;
    r.isPublic = effectivePrivacy(*node) == "Public";
    r.locator = "Image";
    r.value = imageJSON(*image, true);
    r.found = true;
    return r;
  }
  if (startsWith(path, "/api/v2/image/")) {
    std::string key = path.substr(14);
    key = key.substr(0, key.find('-'));
    ImageRecord* image = state_.image(key);
    if (!image) return r;
    const AlbumRecord* album = state_.album(image->albumKey);
    const NodeRecord* node = album ? state_.node(album->nodeId) : nullptr;
    r.owner = image->user;
    r.isPublic = !node || effectivePrivacy(*node) == "Public";
    std::string imageUri = "/api/v2/image/" + image->key + "-0";
    std::string ext = fileExtension(image->fileName);
    if (ext.empty()) ext = "jpg";
    if (action.empty()) {
      r.locator = "Image";
      r.value = imageJSON(*image, false);
    } else if (action == "sizes") {
      Map uris{{"LargestImage", uriEntry(imageUri + "!largestimage", "LargestImage", false,
                                         "Largest size available")},
               {"ImageSizeCustom",
                uriEntry(imageUri + "!sizecustom", "ImageSizeCustom", false, "Custom size")}};
      if (isVideoName(image->fileName)) {
        uris.set("VideoSMIL", uriEntry(imageUri + "!smil", "VideoSMIL", false, "SMIL document"));
      }
      r.locator = "ImageSizes";
      r.value =
          Map{{"Uri", imageUri + "!sizes"},
              {"ImageUrlTemplate", "https://photos." + options_.domain + "/photos/i-" + image->key +
                                       "/0/#size#/i-" + image->key + "-#size#." + ext},
              {"UsableSizes", Array{"Th", "S", "M", "L", "XL"}},
              {"Uris", uris}};
    } else if (action == "largestimage") {
      std::string maxSize;
      if (const Value* v = args.find("MaxSize"); v && v->asString()) maxSize = *v->asString();
      SizeChoice size = sizeFor(maxSize);
      r.locator = "LargestImage";
      r.value =
          Map{{"Uri", imageUri + "!largestimage" + (maxSize.empty() ? "" : "?MaxSize=" + maxSize)},
              {"Url", "https://photos." + options_.domain + "/photos/i-" + image->key + "/0/" +
                          size.code + "/i-" + image->key + "-" + size.code + "." + ext},
              {"Ext", ext},
              {"Width", size.width},
              {"Height", size.height},
              {"Size", static_cast<long long>(image->bytes.size())},
              {"MD5", image->md5},
              {"Usable", true}};
    } else if (action == "metadata") {
      r.locator = "ImageMetadata";
      r.value = Map{{"Uri", imageUri + "!metadata"},
                    {"DateTimeCreated", isoDate(image->dateUploaded)},
                    {"DateTimeModified", isoDate(image->dateUploaded)}};
    } else {
      return r;
    }
    r.found = true;
    return r;
  }
  if (startsWith(path, "/api/v2/user/")) {
    UserRecord* user = state_.user(path.substr(13));
    if (!user) return r;
    r.owner = user->name;
    r.isPublic = true;
    if (action.empty()) {
      r.locator = "User";
      r.value = userJSON(*user);
    } else if (action == "bioimage") {
      AlbumRecord* bio = state_.album(user->bioAlbumKey);
      ImageRecord* image = bio && !bio->images.empty() ? state_.image(bio->images.back()) : nullptr;
      if (!image) return r;
      r.locator = "BioImage";
      r.value = imageJSON(*image, true);
    } else if (action == "trial") {
      r.isPublic = false;
      r.locator = "UserTrial";
      r.value = Map{{"Uri", "/api/v2/user/" + user->name + "!trial"},
                    {"Status", "NotInTrial"},
                    {"DaysRemaining", 0}};
    } else {
      return r;
    }
    r.found = true;
    return r;
  }
  return r;
}

void ServiceRouter::applyConfig(Value& object, const Config& config, bool inlineMode,
                                Map& expansions, const std::string& viewer, int depth) {
  if (depth > 8) return;
  if (Array* list = object.asArray()) {
    for (Value& item : *list) applyConfig(item, config, inlineMode, expansions, viewer, depth);
    return;
  }
  Map* map = object.asMap();
  if (!map) return;
  Value* urisValue = map->find("Uris");
  Map* uris = urisValue ? urisValue->asMap() : nullptr;
  if (uris && config.filterUri) {
    Map kept;
    for (const auto& [name, entry] : *uris) {
      if (std::find(config.filterUri->begin(), config.filterUri->end(), name) !=
          config.filterUri->end()) {
        kept.set(name, entry);
      }
    }
    *uris = std::move(kept);
  }
  if (uris) {
    for (const auto& [name, sub] : config.expand) {
      Value* entry = uris->find(name);
      if (!entry || !entry->asMap()) continue;
      auto uri = entry->getString("Uri");
      if (!uri) continue;
      Resolved resolved = resolve(*uri, sub.args);
      if (!resolved.found || (!resolved.isPublic && resolved.owner != viewer)) continue;
      applyConfig(resolved.value, sub, inlineMode, expansions, viewer, depth + 1);
      if (inlineMode) {
        entry->asMap()->set(resolved.locator, std::move(resolved.value));
      } else {
        expansions.set(*uri, Map{{resolved.locator, std::move(resolved.value)}});
      }
    }
  }
  if (config.filter) {
    Map kept;
    for (const auto& [key, value] : *map) {
      if (key == "Uri" || key == "Uris" ||
          std::find(config.filter->begin(), config.filter->end(), key) != config.filter->end()) {
        kept.set(key, value);
      }
    }
    *map = std::move(kept);
    urisValue = map->find("Uris");
    uris = urisValue ? urisValue->asMap() : nullptr;
  }
  if (uris && config.shortUris && !inlineMode) {
    for (const auto& [name, entry] : Map(*uris)) {
      if (auto uri = entry.getString("Uri")) uris->set(name, *uri);
    }
  }
}

HttpResponse ServiceRouter::getResource(const HttpRequest& request, const std::string& path,
                                        const Caller& caller) {
  bool inlineMode = false;
  Config config = requestConfig(request, inlineMode);
  Resolved resolved = resolve(path, config.args);
  if (!resolved.found) return envelope(request, 404, messageFor(404));
  if (!resolved.isPublic && resolved.owner != caller.user) {
    return caller.user.empty() ? envelope(request, 401, messageFor(401))
                               : envelope(request, 403, messageFor(403));
  }
  Map expansions;
  applyConfig(resolved.value, config, inlineMode, expansions, caller.user, 0);
  bool many = resolved.value.isArray();
  Map response{
      {"Uri", path}, {"Locator", resolved.locator}, {"LocatorType", many ? "Objects" : "Object"}};
  if (many) {
    long long total = static_cast<long long>(resolved.value.asArray()->size());
    response.set("Pages",
                 Map{{"Total", total}, {"Start", 1}, {"Count", total}, {"RequestedCount", total}});
  }
  response.set(resolved.locator, std::move(resolved.value));
  std::vector<std::pair<std::string, Value>> extra;
  if (!expansions.empty()) extra.emplace_back("Expansions", expansions);
  return envelope(request, 200, messageFor(200), Value(response), std::move(extra));
}

HttpResponse ServiceRouter::createChild(const HttpRequest& request, const std::string& parentId,
                                        const Caller& caller) {
  std::string path = percentDecode(request.path);
  NodeRecord* parent = state_.node(parentId);
  if (!parent) return envelope(request, 404, messageFor(404));
  if (parent->user != caller.user) return envelope(request, 403, messageFor(403));
  if (caller.permissions == "Read") return envelope(request, 401, messageFor(401));

  auto problem = [&](const std::string& field, const std::string& text) {
    Value problems =
        Map{{"Parameters", Map{{"POST", Array{Map{{"Name", field}, {"Problems", Array{text}}}}}}}};
    return envelope(request, 400, text, std::nullopt, {{"Options", problems}});
  };
  std::optional<Map> body = bodyParameters(request);
  if (!body) return problem("Body", "The body is not a JSON object");
  if (parent->type != "Folder") return problem("Parent", "Nodes can only be created in folders");

  std::string name = textMember(*body, "Name").value_or("");
  if (name.empty()) return problem("Name", "Name must not be empty");
  std::string type = textMember(*body, "Type").value_or("");
  if (type != "Folder" && type != "Album" && type != "Page") {
    return problem("Type", "Type must be one of Folder, Album, Page");
  }
  std::string privacy = textMember(*body, "Privacy").value_or("Public");
  if (privacy != "Public" && privacy != "Unlisted" && privacy != "Private") {
    return problem("Privacy", "Privacy must be one of Public, Unlisted, Private");
  }
  std::string security = textMember(*body, "SecurityType").value_or("None");
  if (security != "None" && security != "Password" && security != "GrantAccess") {
    return problem("SecurityType", "SecurityType must be one of None, Password, GrantAccess");
  }
  if (security == "Password" && textMember(*body, "Password").value_or("").empty()) {
    return problem("Password", "Password is required for SecurityType Password");
  }
  const Value* descriptionValue = body->find("Description");
  if (descriptionValue && !descriptionValue->isString() && !descriptionValue->isNull()) {
    return problem("Description", "Description must be text");
  }
  std::string description = textMember(*body, "Description").value_or("");
  std::optional<std::string> givenUrlName = textMember(*body, "UrlName");
  if (body->find("UrlName") && !givenUrlName) return problem("UrlName", "UrlName must be text");
  std::string urlName = givenUrlName.value_or(makeUrlName(name));
  if (auto issue = urlNameProblem(urlName)) return problem("UrlName", *issue);
  bool autoRename = boolMember(*body, "AutoRename").value_or(false);

  bool inlineMode = false;
  Config config = requestConfig(request, inlineMode);
  Map expansions;
  if (NodeRecord* existing = state_.childWithUrlName(parentId, urlName)) {
    if (!autoRename) {
      Value node = nodeJSON(*existing);
      applyConfig(node, config, inlineMode, expansions, caller.user, 0);
      Value conflicts = Map{{path, Map{{"Node", node}}}};
      return envelope(request, 409, "A node with that UrlName already exists", std::nullopt,
                      {{"Conflicts", conflicts}});
    }
    std::string base = urlName;
    for (int n = 2; state_.childWithUrlName(parentId, urlName); ++n) {
      urlName = base + "-" + std::to_string(n);
    }
  }
  NodeRecord& created =
      state_.createNode(caller.user, parentId, name, urlName, type, privacy, security, description);
  persist();
  Value node = nodeJSON(created);
  applyConfig(node, config, inlineMode, expansions, caller.user, 0);
  Map response{{"Uri", path}, {"Locator", "Node"}, {"LocatorType", "Object"}, {"Node", node}};
  std::vector<std::pair<std::string, Value>> extra;
  if (!expansions.empty()) extra.emplace_back("Expansions", expansions);
  return envelope(request, 201, messageFor(201), Value(response), std::move(extra));
}

HttpResponse ServiceRouter::imageSignature(const HttpRequest& request, const std::string& userName,
                                           const Caller& caller) {
  if (!state_.user(userName)) return envelope(request, 404, messageFor(404));
  if (caller.user != userName) {
    return caller.user.empty() ? envelope(request, 401, messageFor(401))
                               : envelope(request, 403, messageFor(403));
  }
  auto parsed = Value::fromJSON(request.body);
  if (!parsed || !parsed->isMap()) return envelope(request, 400, "Invalid JSON body");
  const Value* metadata = parsed->get("Metadata");
  if (!metadata || !metadata->isMap()) return envelope(request, 400, "Metadata is required");
  std::string scopeId;
  if (const Value* scope = parsed->get("SearchScopeURI")) {
    const std::string* text = scope->asString();
    NodeRecord* node =
        text && startsWith(*text, "/api/v2/node/") ? state_.node(text->substr(13)) : nullptr;
    if (!node || node->user != userName) return envelope(request, 400, "Invalid SearchScopeURI");
    scopeId = node->id;
  }
  bool excludeNoMatches = parsed->getBool("ExcludeNoMatches").value_or(false);
  Map matches;
  for (const auto& [fileId, entry] : *metadata->asMap()) {
    std::string md5 = lower(entry.getString("MD5").value_or(""));
    Array found;
    for (const auto& key : state_.imageOrder) {
      const ImageRecord* image = state_.image(key);
      if (!image || image->user != userName || md5.empty() || image->md5 != md5) continue;
      if (!scopeId.empty()) {
        const AlbumRecord* album = state_.album(image->albumKey);
        const NodeRecord* node = album ? state_.node(album->nodeId) : nullptr;
        if (!node || !state_.isWithin(*node, scopeId)) continue;
      }
      found.push_back(
          Map{{"ImageURI", "/api/v2/image/" + image->key + "-0"},
              {"AlbumImageURI", "/api/v2/album/" + image->albumKey + "/image/" + image->key + "-0"},
              {"FileName", image->fileName},
              {"MD5", image->md5}});
    }
    if (found.empty() && excludeNoMatches) continue;
    matches.set(fileId, found);
  }
  std::string path = percentDecode(request.path);
  Map response{{"Uri", path}, {"ImageSignature", Map{{"Uri", path}, {"Matches", matches}}}};
  return envelope(request, 200, messageFor(200), Value(response));
}

Value ServiceRouter::defaultUploadLimits(const std::string& userName) {
  Array image{fileType("jpg", "image/jpeg", {"FFD8FF"}), fileType("jpeg", "image/jpeg", {"FFD8FF"}),
              fileType("png", "image/png", {"89504E47"}), fileType("gif", "image/gif", {"474946"}),
              fileType("heic", "image/heic", {"66747970"}, 4)};
  Array raw{fileType("dng", "image/x-adobe-dng", {"49492A00", "4D4D002A"}),
            fileType("cr2", "image/x-canon-cr2", {"49492A00"}),
            fileType("nef", "image/x-nikon-nef", {"4D4D002A"}),
            fileType("arw", "image/x-sony-arw", {"49492A00"})};
  Array sidecar{fileType("xmp", "application/rdf+xml", {})};
  Array video;
  for (const char* ext : {"3g2", "3gp", "3gp2", "3gpp", "avi", "h264", "m4a", "m4v", "mp4", "mpeg",
                          "mov", "mts", "qt"}) {
    video.push_back(fileType(ext, std::string(ext) == "mov" ? "video/quicktime" : "video/mp4", {}));
  }
  auto limit = [](const char* type, Array accepted, Map numbers) {
    Map m{{"Type", type}, {"AcceptedFileTypes", accepted}, {"AdditionalKnownFileTypes", Array{}}};
    for (const auto& [k, v] : numbers) m.set(k, v);
    return Value(m);
  };
  return Map{
      {"Uri", "/api/v2/user/" + userName + "!uploadlimits"},
      {"UserUploadLimits",
       Array{limit("Image", image, Map{{"MaxSize", 524288000LL}, {"MaxPixels", 4000000000LL}}),
             limit("RAW", raw, Map{{"MaxSize", 524288000LL}}),
             limit("Sidecar", sidecar, Map{{"MaxSize", 10485760LL}}),
             limit("Video", video,
                   Map{{"MaxSize", 3221225472LL},
                       {"MaxDuration", 1320},
                       {"MinHeight", 240},
                       {"MinWidth", 320}})}}};
}

HttpResponse ServiceRouter::uploadLimits(const HttpRequest& request, const std::string& userName,
                                         const Caller& caller) {
  if (!state_.user(userName)) return envelope(request, 404, messageFor(404));
  if (caller.user != userName) {
    return caller.user.empty() ? envelope(request, 401, messageFor(401))
                               : envelope(request, 403, messageFor(403));
  }
  Value response = uploadLimitsOverride_ ? *uploadLimitsOverride_ : defaultUploadLimits(userName);
  return envelope(request, 200, messageFor(200), response);
}

HttpResponse ServiceRouter::routeAPI(HttpRequest& request) {
  std::string path = percentDecode(request.path);
  if (!startsWith(path, "/api/v2")) return envelope(request, 404, messageFor(404));
  Caller caller;
  HttpResponse failure;
  if (!authenticate(request, TokenUse::Access, Family::API, caller, failure)) return failure;
  if (const UserRecord* user = state_.user(caller.user); user && user->suspended) {
    return envelope(request, 402, messageFor(402));
  }
  const std::string& method = request.method;
  bool isGet = method == "GET" || method == "HEAD";

  std::string action;
  std::string base = path;
  if (auto bang = path.find('!'); bang != std::string::npos) {
    action = path.substr(bang + 1);
    base = path.substr(0, bang);
  }

  if (path == "/api/v2!authuser") {
    if (!isGet) return envelope(request, 405, messageFor(405));
    UserRecord* user = state_.user(caller.user);
    if (!user) return envelope(request, 401, messageFor(401));
    HttpResponse response = getResource(request, "/api/v2/user/" + user->name, caller);
    // Answered under the authuser URI.
    if (auto parsed = Value::fromJSON(response.body); parsed && parsed->isMap()) {
      if (Value* r = parsed->asMap()->find("Response"); r && r->asMap()) {
        r->asMap()->set("Uri", "/api/v2!authuser");
      }
      response.body = parsed->toJSON();
    }
    return response;
  }
  if (path == "/api/v2/cart") {
    if (!isGet) return envelope(request, 405, messageFor(405));
    UserRecord* user = state_.user(caller.user);
    if (!user) return envelope(request, 401, messageFor(401));
    Value cart = Map{{"Uri", "/api/v2/cart"},
                     {"ItemCount", user->cartItemCount},
                     {"WebUri", "https://" + secureHost_ + "/cart"}};
    return envelope(request, 200, messageFor(200),
                    Value(Map{{"Uri", "/api/v2/cart"}, {"Cart", cart}}));
  }
  if (path == "/api/v2/featureflags") {
    if (!isGet) return envelope(request, 405, messageFor(405));
    std::string prefix = queryValue(request.query, "prefix");
    Map flags;
    if (const Map* all = featureFlags_.asMap()) {
      for (const auto& [key, value] : *all) {
        if (startsWith(key, prefix)) flags.set(key, value);
      }
    }
    double date =
        featureFlagsDate_.value_or(nowSeconds() - OrvantaPlatform::Date::kReferenceDateOffset);
    Value root = Map{{"Date", date}, {"Flags", flags}};
    return envelope(request, 200, messageFor(200),
                    Value(Map{{"Uri", "/api/v2/featureflags"}, {"FeatureFlagsRoot", root}}));
  }
  if (path == "/api/v2/generatesession") {
    if (method != "POST") return envelope(request, 405, messageFor(405));
    if (caller.user.empty()) return envelope(request, 401, messageFor(401));
    Value session =
        Map{{"Cookie", state_.randomKey(40)}, {"Expires", isoDate(nowSeconds() + 3600)}};
    return envelope(request, 200, messageFor(200),
                    Value(Map{{"Uri", "/api/v2/generatesession"}, {"Session", session}}));
  }
  if (startsWith(base, "/api/v2/user/") && action == "uploadlimits") {
    if (!isGet) return envelope(request, 405, messageFor(405));
    return uploadLimits(request, base.substr(13), caller);
  }
  if (startsWith(base, "/api/v2/user/") && action == "imagesignature") {
    if (method != "POST") return envelope(request, 405, messageFor(405));
    return imageSignature(request, base.substr(13), caller);
  }
  if (startsWith(base, "/api/v2/node/") && action == "children" && method == "POST") {
    if (caller.user.empty()) return envelope(request, 401, messageFor(401));
    return createChild(request, base.substr(13), caller);
  }
  if (!isGet) {
    Resolved exists = resolve(path, {});
    return envelope(request, exists.found ? 405 : 404, messageFor(exists.found ? 405 : 404));
  }
  return getResource(request, path, caller);
}

// ---------------------------------------------------------------------------
// The OAuth endpoints

HttpResponse ServiceRouter::routeOAuth(HttpRequest& request) {
  const std::string prefix = "/services/oauth/1.0a/";
  std::string endpoint = startsWith(request.path, prefix) ? request.path.substr(prefix.size()) : "";
  auto oauthParameter = [&](const char* name) {
    std::string value = queryValue(request.query, name);
    if (value.empty() && request.header("Content-Type") == "application/x-www-form-urlencoded") {
      value = queryValue(request.body, name);
    }
    if (value.empty()) {
      if (auto items = parseOAuthHeader(request.header("Authorization"))) {
        if (auto it = items->find(name); it != items->end()) value = it->second;
      }
    }
    return value;
  };

  if (endpoint == "getRequestToken") {
    if (request.method != "POST" && request.method != "GET") return formResponse(405, "");
    Caller caller;
    HttpResponse failure;
    if (!authenticate(request, TokenUse::None, Family::OAuth, caller, failure)) return failure;
    if (oauthParameter("oauth_callback").empty()) {
      return formResponse(400,
                          "oauth_problem=parameter_absent&oauth_parameters_absent=oauth_callback");
    }
    TokenRecord& token = state_.issueToken(TokenRecord::Kind::Request, "");
    return formResponse(200, "oauth_token=" + percentEncode(token.key) + "&oauth_token_secret=" +
                                 percentEncode(token.secret) + "&oauth_callback_confirmed=true");
  }

  if (endpoint == "authorizeWithPassword") {
    if (request.method != "POST") return jsonResponse(405, Map{{"problem", "method_not_allowed"}});
    std::string apiKey = request.header("APIKey");
    if (apiKey.empty()) apiKey = queryValue(request.query, "APIKey");
    if (apiKey != options_.consumerKey) {
      return jsonResponse(401, Map{{"Code", 401}, {"Message", "Invalid API key"}});
    }
    std::optional<Map> params = bodyParameters(request);
    if (!params) return jsonResponse(400, Map{{"problem", "invalid_parameters"}});
    auto param = [&](const char* name) { return textMember(*params, name).value_or(""); };
    TokenRecord* token = state_.token(param("oauth_token"));
    if (!token || token->kind != TokenRecord::Kind::Request || !token->user.empty()) {
      return jsonResponse(401, Map{{"problem", "invalid_token"}});
    }
    UserRecord* user = state_.user(param("Email"));
    if (!user) {
      return jsonResponse(401, Map{{"problem", "invalid"}, {"problem_detail", "invalid_user"}});
    }
    if (user->password.empty() || param("Password") != user->password) {
      return jsonResponse(401, Map{{"problem", "invalid"}, {"problem_detail", "invalid_password"}});
    }
    if (user->mfaCode) {
      std::string code = param("OTPCode");
      if (code.empty()) return jsonResponse(401, Map{{"problem", "need_otp"}});
      if (code != *user->mfaCode) return jsonResponse(401, Map{{"problem", "invalid_otp"}});
    }
    std::string access = params->find("Access") ? param("Access") : "Full";
    std::string permissions = params->find("Permissions") ? param("Permissions") : "Modify";
    if ((access != "Full" && access != "Public") ||
        (permissions != "Read" && permissions != "Add" && permissions != "Modify")) {
      return jsonResponse(400, Map{{"problem", "invalid_parameters"}});
    }
    token->user = user->name;
    token->permissions = permissions;
    token->verifier = state_.randomDigits(6);
    return jsonResponse(200, Map{{"verifier", token->verifier}});
  }

  if (endpoint == "getAccessToken") {
    if (request.method != "POST" && request.method != "GET") return formResponse(405, "");
    Caller caller;
    HttpResponse failure;
    if (!authenticate(request, TokenUse::Request, Family::OAuth, caller, failure)) return failure;
    TokenRecord* token = state_.token(caller.token);
    if (!token) return unauthorized(request, Family::OAuth, "token_rejected");
    if (oauthParameter("oauth_verifier") != token->verifier) {
      return unauthorized(request, Family::OAuth, "verifier_invalid");
    }
    std::string user = token->user;
    std::string permissions = token->permissions;
    state_.eraseToken(caller.token);
    TokenRecord& access = state_.issueToken(TokenRecord::Kind::Access, user);
    access.permissions = permissions;
    return formResponse(200, "oauth_token=" + percentEncode(access.key) +
                                 "&oauth_token_secret=" + percentEncode(access.secret));
  }
  return formResponse(404, "");
}

// ---------------------------------------------------------------------------
// Uploads

HttpResponse ServiceRouter::routeUpload(HttpRequest& request) {
  auto fail = [](int code, const char* message, int status = 200) {
    return jsonResponse(
        status,
        Map{{"stat", "fail"}, {"method", kUploadMethod}, {"code", code}, {"message", message}});
  };
  if (request.method != "PUT" && request.method != "POST") {
    return fail(5, "Uploads are PUT requests", 405);
  }
  Caller caller;
  HttpResponse failure;
  if (!authenticate(request, TokenUse::Access, Family::Upload, caller, failure)) return failure;
  UserRecord* user = state_.user(caller.user);
  if (!user) return unauthorized(request, Family::Upload, "token_rejected");
  if (user->suspended) return fail(31, "Invalid access", 402);
  if (caller.permissions == "Read") return fail(31, "Invalid access", 401);

  std::string fileName = request.header("X-Orva-FileName");
  if (fileName.empty()) {
    std::string decoded = percentDecode(request.path);
    fileName = decoded.substr(decoded.rfind('/') + 1);
  }
  if (request.header("X-Orva-Version") != "v2") return fail(5, "Unsupported upload version");

  const char* destinations[] = {"X-Orva-AlbumUri", "X-Orva-NodeUri", "X-Orva-ImageUri",
                                "X-Orva-SystemAlbumType"};
  int given = 0;
  for (const char* name : destinations) given += findHeader(request.headers, name) ? 1 : 0;
  if (given != 1) return fail(68, "Unknown upload target");

  AlbumRecord* album = nullptr;
  ImageRecord* replaced = nullptr;
  if (const std::string* albumUri = findHeader(request.headers, "X-Orva-AlbumUri")) {
    if (startsWith(*albumUri, "/api/v2/album/")) album = state_.album(albumUri->substr(14));
  } else if (const std::string* nodeUri = findHeader(request.headers, "X-Orva-NodeUri")) {
    NodeRecord* node =
        startsWith(*nodeUri, "/api/v2/node/") ? state_.node(nodeUri->substr(13)) : nullptr;
    if (node && node->type == "Album") album = state_.album(node->albumKey);
  } else if (const std::string* imageUri = findHeader(request.headers, "X-Orva-ImageUri")) {
    if (startsWith(*imageUri, "/api/v2/image/")) {
      std::string key = imageUri->substr(14);
      replaced = state_.image(key.substr(0, key.find('-')));
      if (replaced) album = state_.album(replaced->albumKey);
    }
  } else if (request.header("X-Orva-SystemAlbumType") == "Bio") {
    album = &state_.systemAlbum(*user);
  }
  if (!album) return fail(68, "Unknown upload target");
  if (album->user != user->name) return fail(31, "Invalid access");
  if (request.body.empty()) return fail(62, "No file");
  if (const std::string* md5 = findHeader(request.headers, "Content-MD5")) {
    std::string expected = md5Hex(request.body);
    auto fromBase64 = OrvantaPlatform::base64Decode(*md5);
    std::string hex;
    if (fromBase64) {
      static constexpr char kHex[] = "0123456789abcdef";
      for (auto b : *fromBase64) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0xF]);
      }
    }
    if (lower(*md5) != expected && hex != expected) return fail(60, "Corrupt file");
  }
  if (!replaced && album->imageCount >= 5000) return fail(63, "Album is at maximum capacity");

  ImageRecord* image = replaced;
  if (image) {
    state_.replaceImage(*image, fileName, request.body, request.headers);
  } else {
    image = &state_.addImage(user->name, album->key, fileName, request.body, request.headers);
  }
  persist();
  const NodeRecord* node = state_.node(album->nodeId);
  std::string path = node ? state_.urlPath(*node) : std::string("/Bio");
  Value imageValue =
      Map{{"StatusImageReplaceUri", ""},
          {"ImageUri", "/api/v2/image/" + image->key + "-0"},
          {"AlbumImageUri", "/api/v2/album/" + album->key + "/image/" + image->key + "-0"},
          {"URL", webHost(user->name) + path + "/i-" + image->key}};
  return jsonResponse(200, Map{{"stat", "ok"}, {"method", kUploadMethod}, {"Image", imageValue}});
}

// ---------------------------------------------------------------------------
// The analytics collector

HttpResponse ServiceRouter::routeCollector(HttpRequest& request) {
  if (request.method == "OPTIONS") {
    HttpResponse response = textResponse(200, "", "text/plain");
    response.setHeader("Access-Control-Allow-Origin", "*");
    response.setHeader("Access-Control-Allow-Headers", "Content-Type");
    return response;
  }
  if (collectorDown_) return textResponse(503, "", "text/plain");
  if (request.path == "/com.snowplowanalytics.snowplow/tp2") {
    if (request.method != "POST") return textResponse(405, "", "text/plain");
    auto parsed = Value::fromJSON(request.body);
    const Value* data = parsed ? parsed->get("data") : nullptr;
    if (!data || !data->asArray()) return textResponse(400, "payload without data\n", "text/plain");
    std::string schema = parsed->getString("schema").value_or("");
    for (const Value& event : *data->asArray()) {
      if (!event.isMap()) continue;
      Map stored = *event.asMap();
      stored.set("_method", "POST");
      stored.set("_schema", schema);
      state_.events.push_back(stored);
    }
    persist();
    return textResponse(200, "", "text/plain");
  }
  if (request.path == "/i") {
    if (request.method != "GET") return textResponse(405, "", "text/plain");
    Map stored;
    for (auto& [key, value] : parseFormPairs(request.query)) stored.set(key, value);
    stored.set("_method", "GET");
    state_.events.push_back(stored);
    persist();
    return textResponse(200, "", "image/gif");
  }
  return textResponse(404, "", "text/plain");
}

// ---------------------------------------------------------------------------
// The in-process API

void ServiceRouter::addUser(const std::string& name, const std::string& password,
                            std::optional<std::string> mfaCode) {
  std::lock_guard lock(mutex_);
  state_.addUser(name, password, std::move(mfaCode));
  persist();
}

bool ServiceRouter::hasUser(const std::string& name) {
  std::lock_guard lock(mutex_);
  return state_.user(name) != nullptr;
}

void ServiceRouter::setUserSuspended(const std::string& user, bool suspended) {
  std::lock_guard lock(mutex_);
  if (UserRecord* record = state_.user(user)) record->suspended = suspended;
  persist();
}

std::pair<std::string, std::string> ServiceRouter::issueAccessToken(const std::string& user) {
  std::lock_guard lock(mutex_);
  if (!state_.user(user)) return {};
  TokenRecord& token = state_.issueToken(TokenRecord::Kind::Access, user);
  return {token.key, token.secret};
}

void ServiceRouter::revokeTokens(const std::string& user) {
  std::lock_guard lock(mutex_);
  state_.revokeTokens(user);
}

std::string ServiceRouter::rootNodeUri(const std::string& user) {
  std::lock_guard lock(mutex_);
  const UserRecord* record = state_.user(user);
  return record ? "/api/v2/node/" + record->rootNodeId : std::string();
}

std::vector<Value> ServiceRouter::nodesOf(const std::string& user) {
  std::lock_guard lock(mutex_);
  std::vector<Value> out;
  for (const auto& id : state_.nodeOrder) {
    const NodeRecord* node = state_.node(id);
    if (node && node->user == user) out.push_back(nodeJSON(*node));
  }
  return out;
}

std::string ServiceRouter::addNode(const std::string& user, const std::string& type,
                                   const std::string& name, const std::string& urlName,
                                   const std::string& parentUri, const std::string& privacy) {
  std::lock_guard lock(mutex_);
  UserRecord* owner = state_.user(user);
  if (!owner || (type != "Folder" && type != "Album" && type != "Page")) return {};
  std::string parentId = parentUri.empty()                        ? owner->rootNodeId
                         : startsWith(parentUri, "/api/v2/node/") ? parentUri.substr(13)
                                                                  : std::string();
  NodeRecord* parent = state_.node(parentId);
  if (!parent || parent->user != user || parent->type != "Folder" ||
      state_.childWithUrlName(parentId, urlName)) {
    return {};
  }
  NodeRecord& node = state_.createNode(user, parentId, name, urlName, type, privacy, "None", "");
  persist();
  return "/api/v2/node/" + node.id;
}

void ServiceRouter::injectFault(const std::string& pathPrefix, Fault fault) {
  if (fault.times == 0) return;
  std::lock_guard lock(mutex_);
  faults_.emplace_back(pathPrefix, std::move(fault));
}

void ServiceRouter::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

bool ServiceRouter::setAlbumImageCount(const std::string& user, const std::string& albumUrlName,
                                       int count) {
  std::lock_guard lock(mutex_);
  for (const auto& id : state_.nodeOrder) {
    NodeRecord* node = state_.node(id);
    if (node && node->user == user && node->type == "Album" &&
        equalsIgnoringCase(node->urlName, albumUrlName)) {
      if (AlbumRecord* album = state_.album(node->albumKey)) {
        album->imageCount = count;
        persist();
        return true;
      }
    }
  }
  return false;
}

std::optional<int> ServiceRouter::albumImageCount(const std::string& user,
                                                  const std::string& albumUrlName) {
  std::lock_guard lock(mutex_);
  for (const auto& id : state_.nodeOrder) {
    NodeRecord* node = state_.node(id);
    if (node && node->user == user && node->type == "Album" &&
        equalsIgnoringCase(node->urlName, albumUrlName)) {
      if (AlbumRecord* album = state_.album(node->albumKey)) return album->imageCount;
    }
  }
  return std::nullopt;
}

void ServiceRouter::setFeatureFlags(Value flags, std::optional<double> dateSince2001) {
  std::lock_guard lock(mutex_);
  featureFlags_ = std::move(flags);
  featureFlagsDate_ = dateSince2001;
}

void ServiceRouter::setUploadLimits(Value response) {
  std::lock_guard lock(mutex_);
  if (response.isNull()) {
    uploadLimitsOverride_.reset();
  } else {
    uploadLimitsOverride_ = std::move(response);
  }
}

void ServiceRouter::setCartItemCount(const std::string& user, int count) {
  std::lock_guard lock(mutex_);
  if (UserRecord* record = state_.user(user)) record->cartItemCount = count;
  persist();
}

void ServiceRouter::setCollectorDown(bool down) {
  std::lock_guard lock(mutex_);
  collectorDown_ = down;
}

std::vector<RecordedRequest> ServiceRouter::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ServiceRouter::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::vector<UploadedFile> ServiceRouter::uploads() {
  std::lock_guard lock(mutex_);
  std::vector<UploadedFile> out;
  for (const auto& key : state_.imageOrder) {
    const ImageRecord* image = state_.image(key);
    if (!image) continue;
    UploadedFile file;
    file.user = image->user;
    file.fileName = image->fileName;
    file.md5 = image->md5;
    file.size = image->bytes.size();
    file.albumUri = "/api/v2/album/" + image->albumKey;
    const AlbumRecord* album = state_.album(image->albumKey);
    const NodeRecord* node = album ? state_.node(album->nodeId) : nullptr;
    file.albumUrlName = node ? node->urlName : std::string();
    file.imageUri = "/api/v2/image/" + image->key + "-0";
    file.albumImageUri = file.albumUri + "/image/" + image->key + "-0";
    file.bytes = image->bytes;
    file.headers = image->headers;
    out.push_back(std::move(file));
  }
  return out;
}

std::vector<Value> ServiceRouter::analyticsEvents() {
  std::lock_guard lock(mutex_);
  return state_.events;
}

Value ServiceRouter::state() {
  std::lock_guard lock(mutex_);
  Array users, nodes, albums, uploads;
  for (const auto& name : state_.userOrder) {
    const UserRecord& u = state_.users.at(name);
    users.push_back(Map{{"name", u.name},
                        {"refTag", u.refTag},
                        {"rootNodeUri", "/api/v2/node/" + u.rootNodeId},
                        {"mfaRequired", u.mfaCode.has_value()},
                        {"suspended", u.suspended},
                        {"cartItemCount", u.cartItemCount}});
  }
  for (const auto& id : state_.nodeOrder) {
    const NodeRecord* node = state_.node(id);
    if (!node) continue;
    Value v = nodeJSON(*node);
    v.asMap()->set("User", node->user);
    nodes.push_back(std::move(v));
  }
  for (const auto& [key, album] : state_.albums) {
    const NodeRecord* node = state_.node(album.nodeId);
    albums.push_back(Map{{"uri", "/api/v2/album/" + key},
                         {"user", album.user},
                         {"nodeUri", node ? "/api/v2/node/" + node->id : ""},
                         {"name", node ? node->name : "Bio"},
                         {"urlName", node ? node->urlName : ""},
                         {"imageCount", album.imageCount}});
  }
  for (const auto& key : state_.imageOrder) {
    const ImageRecord* image = state_.image(key);
    if (!image) continue;
    uploads.push_back(Map{{"name", image->fileName},
                          {"user", image->user},
                          {"md5", image->md5},
                          {"size", static_cast<long long>(image->bytes.size())},
                          {"album", "/api/v2/album/" + image->albumKey},
                          {"imageUri", "/api/v2/image/" + image->key + "-0"}});
  }
  return Map{{"users", users},
             {"nodes", nodes},
             {"albums", albums},
             {"uploads", uploads},
             {"analyticsEvents", Array(state_.events)},
             {"requestCount", static_cast<long long>(requests_.size())}};
}

}  // namespace OrvantaTesting
