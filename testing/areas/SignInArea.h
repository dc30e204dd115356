#pragma once

// Sign-in and tokens: the three OAuth steps of the password login
// (request token, authorisation with the password and an optional one-time
// code, access token) and the API's session cookie.

#include "orvanta/testing/ServiceArea.h"

namespace OrvantaTesting {

class SignInArea : public ServiceArea {
 public:
  using ServiceArea::ServiceArea;
  void addRoutes(RouteTable& routes) override;

 private:
  HttpResponse requestToken(RouteCall& call);
  HttpResponse authorizeWithPassword(RouteCall& call);
  HttpResponse accessToken(RouteCall& call);
  HttpResponse generateSession(RouteCall& call);
};

}  // namespace OrvantaTesting
