// Signs two requests with the installed frameworks: the published OAuth 1.0a
// example with its fixed nonce and time, whose signature is known, and the
// first step of the password login as the API layer builds it.

#include <cstdio>
#include <memory>
#include <string>

#include "orvanta/api/TQAPI.h"
#include "orvanta/api/TQAPIRequest.h"
#include "orvanta/platform/net/URLRequest.h"
#include "orvanta/sdk/OAuthCredential.h"
#include "orvanta/sdk/OAuthSigner.h"

int main() {
  using OrvantaSDK::OAuthCredential;
  OrvantaSDK::setClientCredential(
      std::make_shared<OAuthCredential>("dpf43f3p2l4k3l03", "kd94hf93k423kf44"));

  const OrvantaSDK::OAuthSigner signer([] { return "kllo9940pd9333jh"; },
                                       [] { return 1191242096; });
  OrvantaPlatform::URLRequest example(*OrvantaPlatform::URL::parse(
      "http://photos.example.net/photos?file=vacation.jpg&size=original"));
  example.setHTTPMethod("GET");
  signer.sign(example, std::make_shared<OAuthCredential>("nnch734d00sl2jdk", "pfkkdhi9sl3r4s00"));
  const std::string header = example.value("Authorization").value_or("");
  std::printf("example: %s\n", header.c_str());
  if (header.find("oauth_signature=\"tR3%2BTy81lMeYAr%2FFid0kMTYa%2FWM%3D\"") ==
      std::string::npos) {
    std::fprintf(stderr, "sign-request: the example's signature is not the published one\n");
    return 1;
  }

  const auto login = OrvantaAPI::TQAPI::getRequestToken();
  const auto signed_ = login ? login->urlRequest() : std::nullopt;
  const std::string loginHeader =
      signed_ ? signed_->value("Authorization").value_or("") : std::string();
  if (!signed_ || loginHeader.rfind("OAuth ", 0) != 0 ||
      loginHeader.find("oauth_signature=\"") == std::string::npos) {
    std::fprintf(stderr, "sign-request: the login's first step was not signed\n");
    return 1;
  }
  std::printf("%s %s\n%s\n", signed_->httpMethod().c_str(),
              signed_->url()->absoluteString().c_str(), loginHeader.c_str());
  return 0;
}
