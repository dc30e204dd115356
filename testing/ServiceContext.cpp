#include "orvanta/testing/ServiceContext.h"

#include "orvanta/testing/RequestParameters.h"

namespace OrvantaTesting {

using OrvantaPlatform::Map;

// Members are initialised in the order the header declares them, so state and routes exist before
// views and resources are built from them. Within the initialisers, options means the parameter,
// not the member.
ServiceContext::ServiceContext(const EmulatorOptions& options, const std::string& filesDir)
    : options(options),
      apiHost("api." + options.domain),
      uploadHost("upload." + options.domain),
      secureHost("secure." + options.domain),
      wwwHost("www." + options.domain),
      analyticsHost(options.analyticsHost),
      state(options.domain, options.stateDir, filesDir),
      views(state, options.domain),
      resources(routes),
      verifier_(options.consumerKey, options.consumerSecret, options.timestampWindow) {}

void ServiceContext::persist() {
  state.save();
}

HttpResponse ServiceContext::unauthorized(const HttpRequest& request, ServiceFamily family,
                                          const std::string& problem) {
  HttpResponse response;
  switch (family) {
    case ServiceFamily::OAuth:
      response = formResponse(401, "oauth_problem=" + problem);
      break;
    // uploadFailure() has no place for "Problem", so this body is put together here.
    case ServiceFamily::Upload:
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
  response.setHeader("WWW-Authenticate",
                     "OAuth realm=\"https://" + apiHost + "/\", oauth_problem=\"" + problem + "\"");
  return response;
}

bool ServiceContext::authenticate(const HttpRequest& request, TokenUse use, ServiceFamily family,
                                  Caller& caller, HttpResponse& failure) {
  std::string authorization = request.header("Authorization");
  if (!authorization.empty()) {
    // The base URL as the client wrote it: the host with its letter case and
    // port. Clients leave the default port out of Host even where the URL
    // names it, so that form counts too.
    std::string host = request.header("Host");
    SignedRequest signedRequest{request.method, "https://" + host + request.path, request.query,
                                request.header("Content-Type"), request.body};
    // Host "api.test" adds the form with ":443", "api.test:443" adds the form without a port, and
    // "api.test:8443" adds nothing. The size check keeps size() - 4 from wrapping around on a very
    // short host.
    if (host.find(':') == std::string::npos) {
      signedRequest.otherBaseURLs.push_back("https://" + host + ":443" + request.path);
    } else if (host.size() > 4 && host.compare(host.size() - 4, 4, ":443") == 0) {
      signedRequest.otherBaseURLs.push_back("https://" + host.substr(0, host.size() - 4) +
                                            request.path);
    }
    auto lookup = [&](const std::string& key) -> std::optional<std::string> {
      TokenRecord* token = state.token(key);
      if (!token) return std::nullopt;
      switch (use) {
        case TokenUse::Access:
          if (token->kind == TokenRecord::Kind::Access) return token->secret;
          break;
        case TokenUse::Request:
          // A request token yields its secret only once a user is set on it; before that the
          // lookup ends as it does for an unknown key.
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
    // If the verified token has no record, the request is still admitted, with user and
    // permissions left empty.
    if (TokenRecord* token = state.token(outcome.token)) {
      caller.user = token->user;
      caller.permissions = token->permissions;
    }
    return true;
  }
  // A request whose signature was refused has already returned, so a valid API key cannot make up
  // for a bad signature.
  if (use != TokenUse::Access || family == ServiceFamily::Upload) {
    failure = unauthorized(request, family, "parameter_absent");
    return false;
  }
  // An empty query value counts as absent and lets the header decide. A caller admitted by key has
  // no user.
  std::string key = queryValue(request.query, "APIKey");
  if (key.empty()) key = request.header("APIKey");
  if (!key.empty() && key == options.consumerKey) {
    caller.apiKey = true;
    return true;
  }
  failure =
      unauthorized(request, family, key.empty() ? "parameter_absent" : "consumer_key_unknown");
  return false;
}

}  // namespace OrvantaTesting
