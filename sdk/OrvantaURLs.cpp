#include "orvanta/sdk/OrvantaURLs.h"

#include <atomic>
#include <cstdlib>

#include "orvanta/sdk/StringExtensions.h"

namespace OrvantaSDK {

namespace {

// A variable that is set but empty counts as unset, so the result is empty only if the fallback
// is.
std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

// Keeping the value inside a function means it is initialised at first use, even when that happens
// during the static initialisation of another source file.
std::atomic<OrvantaURLs::Environment>& currentEnvironment() {
  static std::atomic<OrvantaURLs::Environment> value{OrvantaURLs::Environment::production};
  return value;
}

}  // namespace

OrvantaURLs::Environment OrvantaURLs::environment() {
  return currentEnvironment().load();
}

void OrvantaURLs::setEnvironment(Environment environment) {
  currentEnvironment().store(environment);
}

std::string OrvantaURLs::ORVANTA_HOST() {
  return environment() == Environment::production
             ? setting("ORVANTA_DOMAIN", "orvanta.com")
             : setting("ORVANTA_INSIDE_DOMAIN", "inside.orvanta.com");
}

std::string OrvantaURLs::UPLOAD_URL() {
  return environment() == Environment::production
             ? "https://upload." + ORVANTA_HOST()
             : setting("ORVANTA_INSIDE_UPLOAD_URL", "https://upload.inside.orvanta.com");
}

std::string OrvantaURLs::analyticsURL() {
  return environment() == Environment::production
             ? setting("ORVANTA_ANALYTICS_HOST", "collector.orvanta.com")
             : setting("ORVANTA_INSIDE_ANALYTICS_HOST", "collector.inside.orvanta.com");
}

// Function-local statics give the once-guarded first computation.
const std::string& OrvantaURLs::API_URL() {
  // This read fixes the host for API_V2_URL, OAUTH_URL and the three login addresses too, since
  // they are derived from this value.
  static const std::string value = "https://api." + ORVANTA_HOST();
  return value;
}

const std::string& OrvantaURLs::API_V2_URL() {
  static const std::string value = API_URL() + "/api/v2";
  return value;
}

const std::string& OrvantaURLs::OAUTH_URL() {
  static const std::string value = API_URL() + "/services/oauth/1.0a";
  return value;
}

const std::string& OrvantaURLs::OAUTH_GET_REQUEST_TOKEN() {
  static const std::string value = OAUTH_URL() + "/getRequestToken";
  return value;
}

const std::string& OrvantaURLs::OAUTH_AUTHORIZE_USER() {
  static const std::string value = OAUTH_URL() + "/authorizeWithPassword";
  return value;
}

const std::string& OrvantaURLs::OAUTH_GET_ACCESS_TOKEN() {
  static const std::string value = OAUTH_URL() + "/getAccessToken";
  return value;
}

const std::string& OrvantaURLs::AUTH_URL() {
  static const std::string value = "https://secure." + ORVANTA_HOST();
  return value;
}

const std::string& OrvantaURLs::PASSWORD_RESET() {
  static const std::string value = AUTH_URL() + "/passwordreset/request";
  return value;
}

std::string OrvantaURLs::makeURLFromURIParts(const std::optional<std::string>& type,
                                             const std::optional<std::string>& key,
                                             const std::optional<std::string>& action) {
  const auto usable = [](const std::optional<std::string>& part) {
    return part && isUsableName(*part);
  };
  std::string url = API_V2_URL();
  // The key is nested under the type because a key on its own would land in the type's place.
  // "user", "jdoe" and no action give ".../api/v2/user/jdoe"; a missing type with key "jdoe" gives
  // ".../api/v2".
  if (usable(type)) {
    url += "/" + URLEncoded(*type);
    if (usable(key)) url += "/" + URLEncoded(*key);
  }
  if (usable(action)) url += "!" + URLEncoded(*action);
  return url;
}

std::string OrvantaURLs::createURL(const std::string& apiV2URI) {
  // The empty test comes first because front() on an empty string is undefined. "x" and "/x" give
  // the same address.
  if (apiV2URI.empty() || apiV2URI.front() != '/') return API_URL() + "/" + apiV2URI;
  return API_URL() + apiV2URI;
}

}  // namespace OrvantaSDK
