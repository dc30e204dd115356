#include "orvanta/testing/areas/SignInArea.h"

#include "orvanta/testing/RequestParameters.h"

namespace OrvantaTesting {

using OrvantaPlatform::Map;

namespace {

constexpr const char* kOAuthPrefix = "/services/oauth/1.0a/";

// An oauth parameter from the query, the form body or the Authorization header.
std::string oauthParameter(const HttpRequest& request, const char* name) {
  // The first source with a non-empty value wins, so an empty parameter in the query still lets
  // the body or the header supply it. Callers get "" both for an absent parameter and for an empty
  // one.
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
}

}  // namespace

void SignInArea::addRoutes(RouteTable& routes) {
  const std::string prefix = kOAuthPrefix;
  routes.add(ServiceFamily::OAuth, {"POST", "GET"}, prefix + "getRequestToken",
             [this](RouteCall& call) { return requestToken(call); });
  routes.add(ServiceFamily::OAuth, {"POST"}, prefix + "authorizeWithPassword",
             [this](RouteCall& call) { return authorizeWithPassword(call); });
  // With no methods listed, this is the answer to methods other than POST on the same path.
  routes.add(ServiceFamily::OAuth, {}, prefix + "authorizeWithPassword", [](RouteCall&) {
    return jsonResponse(405, Map{{"problem", "method_not_allowed"}});
  });
  routes.add(ServiceFamily::OAuth, {"POST", "GET"}, prefix + "getAccessToken",
             [this](RouteCall& call) { return accessToken(call); });
  routes.add(ServiceFamily::API, {"POST"}, "/api/v2/generatesession",
             [this](RouteCall& call) { return generateSession(call); });
}

HttpResponse SignInArea::requestToken(RouteCall& call) {
  const HttpRequest& request = call.request;
  HttpResponse failure;
  // No token exists yet at this step, hence TokenUse::None.
  if (!service_.authenticate(request, ServiceContext::TokenUse::None, ServiceFamily::OAuth,
                             call.caller, failure)) {
    return failure;
  }
  // Only the presence of a callback counts; its value is not kept.
  if (oauthParameter(request, "oauth_callback").empty()) {
    return formResponse(400,
                        "oauth_problem=parameter_absent&oauth_parameters_absent=oauth_callback");
  }
  // The empty user marks the token as not yet authorised, which authorizeWithPassword checks.
  TokenRecord& token = service_.state.issueToken(TokenRecord::Kind::Request, "");
  return formResponse(200, "oauth_token=" + percentEncode(token.key) + "&oauth_token_secret=" +
                               percentEncode(token.secret) + "&oauth_callback_confirmed=true");
}

// Identifies the client by its API key instead of calling authenticate. The token is changed only
// after all checks pass, so a failed attempt leaves it usable for another try.
HttpResponse SignInArea::authorizeWithPassword(RouteCall& call) {
  const HttpRequest& request = call.request;
  ServiceState& state = service_.state;
  std::string apiKey = request.header("APIKey");
  if (apiKey.empty()) apiKey = queryValue(request.query, "APIKey");
  if (apiKey != service_.options.consumerKey) {
    return jsonResponse(401, Map{{"Code", 401}, {"Message", "Invalid API key"}});
  }
  std::optional<Map> params = bodyParameters(request);
  if (!params) return jsonResponse(400, Map{{"problem", "invalid_parameters"}});
  auto param = [&](const char* name) { return textMember(*params, name).value_or(""); };
  TokenRecord* token = state.token(param("oauth_token"));
  // A token that already has a user is refused, so each request token can be authorised once.
  if (!token || token->kind != TokenRecord::Kind::Request || !token->user.empty()) {
    return jsonResponse(401, Map{{"problem", "invalid_token"}});
  }
  UserRecord* user = state.user(param("Email"));
  if (!user) {
    return jsonResponse(401, Map{{"problem", "invalid"}, {"problem_detail", "invalid_user"}});
  }
  // Without the first test, an account with an empty password would accept a request that leaves
  // Password out, as param gives "" for it.
  if (user->password.empty() || param("Password") != user->password) {
    return jsonResponse(401, Map{{"problem", "invalid"}, {"problem_detail", "invalid_password"}});
  }
  if (user->mfaCode) {
    std::string code = param("OTPCode");
    // A separate problem for a missing code lets the client ask for it and repeat the call with
    // the same token.
    if (code.empty()) return jsonResponse(401, Map{{"problem", "need_otp"}});
    if (code != *user->mfaCode) return jsonResponse(401, Map{{"problem", "invalid_otp"}});
  }
  // The defaults apply only when the parameter is absent. One sent empty stays "" and gets the 400
  // below.
  std::string access = params->find("Access") ? param("Access") : "Full";
  std::string permissions = params->find("Permissions") ? param("Permissions") : "Modify";
  if ((access != "Full" && access != "Public") ||
      (permissions != "Read" && permissions != "Add" && permissions != "Modify")) {
    return jsonResponse(400, Map{{"problem", "invalid_parameters"}});
  }
  token->user = user->name;
  token->permissions = permissions;
  token->verifier = state.randomDigits(6);
  return jsonResponse(200, Map{{"verifier", token->verifier}});
}

HttpResponse SignInArea::accessToken(RouteCall& call) {
  const HttpRequest& request = call.request;
  ServiceState& state = service_.state;
  Caller& caller = call.caller;
  HttpResponse failure;
  if (!service_.authenticate(request, ServiceContext::TokenUse::Request, ServiceFamily::OAuth,
                             caller, failure)) {
    return failure;
  }
  TokenRecord* token = state.token(caller.token);
  if (!token) return service_.unauthorized(request, ServiceFamily::OAuth, "token_rejected");
  if (oauthParameter(request, "oauth_verifier") != token->verifier) {
    return service_.unauthorized(request, ServiceFamily::OAuth, "verifier_invalid");
  }
  // Copied first because token points to the record that eraseToken removes. Erasing it means a
  // repeat of this call no longer finds the request token.
  std::string user = token->user;
  std::string permissions = token->permissions;
  state.eraseToken(caller.token);
  TokenRecord& access = state.issueToken(TokenRecord::Kind::Access, user);
  access.permissions = permissions;
  return formResponse(200, "oauth_token=" + percentEncode(access.key) +
                               "&oauth_token_secret=" + percentEncode(access.secret));
}

HttpResponse SignInArea::generateSession(RouteCall& call) {
  if (call.caller.user.empty()) return envelope(call.request, 401, messageFor(401));
  Value session =
      Map{{"Cookie", service_.state.randomKey(40)}, {"Expires", isoDate(nowSeconds() + 3600)}};
  return envelope(call.request, 200, messageFor(200),
                  Value(Map{{"Uri", "/api/v2/generatesession"}, {"Session", session}}));
}

}  // namespace OrvantaTesting
