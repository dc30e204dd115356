// The form-encoded token answers of the password login.

#include <string>

#include "orvanta/api/TQNetworkingLogin.h"
#include "orvanta/sdk/StringExtensions.h"
#include "orvanta/testing/fuzz/FuzzSupport.h"

using OrvantaAPI::TQNetworkingLogin;
using OrvantaFuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Refusing the input is an accepted outcome; only a token that was actually made is held to the
  // checks below.
  auto token = TQNetworkingLogin::parseStringForToken(OrvantaFuzz::text(data, size));
  if (!token) return 0;
  check(!token->key().empty() && !token->secret().empty(), "a token has a key and a secret");
  check(OrvantaSDK::isValidUTF8(token->key()) && OrvantaSDK::isValidUTF8(token->secret()),
        "a token is text");
  // The token written as the service writes it reads back the same.
  const std::string answer = "oauth_token=" + OrvantaSDK::URLEncoded(token->key()) +
                             "&oauth_token_secret=" + OrvantaSDK::URLEncoded(token->secret()) +
                             "&oauth_callback_confirmed=true";
  // A key such as a&b=c must come back whole, which depends on URLEncoded escaping the characters
  // that separate pairs in the form.
  auto again = TQNetworkingLogin::parseStringForToken(answer);
  check(again && *again == *token, "a written token reads back the same");
  return 0;
}
