#pragma once

#include <optional>
#include <string>

namespace OrvantaSDK {

// The service's addresses for the current environment. The domains and the
// collector hosts are settings (ORVANTA_DOMAIN, ORVANTA_INSIDE_DOMAIN,
// ORVANTA_INSIDE_UPLOAD_URL, ORVANTA_ANALYTICS_HOST,
// ORVANTA_INSIDE_ANALYTICS_HOST). ORVANTA_HOST, UPLOAD_URL and analyticsURL
// follow the environment on every read; the other addresses are fixed by the
// environment current at their first read.
class OrvantaURLs {
 public:
  enum class Environment { inside, production };

  OrvantaURLs() = delete;

  static Environment environment();
  static void setEnvironment(Environment environment);

  static std::string ORVANTA_HOST();
  static std::string UPLOAD_URL();
  static std::string analyticsURL();

  static const std::string& API_URL();
  static const std::string& API_V2_URL();
  static const std::string& OAUTH_URL();
  static const std::string& OAUTH_GET_REQUEST_TOKEN();
  static const std::string& OAUTH_AUTHORIZE_USER();
  static const std::string& OAUTH_GET_ACCESS_TOKEN();
  static const std::string& AUTH_URL();
  static const std::string& PASSWORD_RESET();

  // API_V2_URL + "/" type [+ "/" key] [+ "!" action]; each appended part is
  // one percent-encoded path segment. Parts that are empty or hold white space
  // are skipped, and a key counts only after a usable type.
  static std::string makeURLFromURIParts(const std::optional<std::string>& type,
                                         const std::optional<std::string>& key,
                                         const std::optional<std::string>& action);
  // API_URL followed by the service-relative URI, with exactly one "/" between.
  static std::string createURL(const std::string& apiV2URI);
};

}  // namespace OrvantaSDK
