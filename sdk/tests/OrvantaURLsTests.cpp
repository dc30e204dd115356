/*
 * Checks the address table in both environments, credential equality, the process-wide client
 * credential and the two builders that put a path behind an API address. Some addresses are
 * computed once, on first read, while others follow setEnvironment, so the result of a check
 * depends on what was read before it. Tests that change the environment or the settings therefore
 * run in a child process, and those in the parent process leave production in place.
 */
#include "orvanta/sdk/OrvantaURLs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "orvanta/sdk/OAuthCredential.h"

namespace OrvantaSDK {
namespace {

using Env = OrvantaURLs::Environment;

TEST(OAuthCredential, EqualOnlyWhenKeyAndSecretAre) {
  EXPECT_EQ(OAuthCredential("k", "s"), OAuthCredential("k", "s"));
  EXPECT_FALSE(OAuthCredential("k", "s") == OAuthCredential("k", "t"));
  EXPECT_FALSE(OAuthCredential("k", "s") == OAuthCredential("j", "s"));
}

// The credential is shared by the whole process, so the test ends by putting null back for
// whatever runs after it.
TEST(ClientCredential, CanBeSetAndCleared) {
  setClientCredential(std::make_shared<OAuthCredential>("key", "secret"));
  ASSERT_NE(clientCredential(), nullptr);
  EXPECT_EQ(clientCredential()->key(), "key");
  setClientCredential(nullptr);
  EXPECT_EQ(clientCredential(), nullptr);
}

TEST(OrvantaURLs, ProductionTable) {
  // An ASSERT, because reading the table under another environment would fix wrong once-computed
  // addresses for the rest of the process.
  ASSERT_EQ(OrvantaURLs::environment(), Env::production);
  EXPECT_EQ(OrvantaURLs::ORVANTA_HOST(), "orvanta.com");
  EXPECT_EQ(OrvantaURLs::UPLOAD_URL(), "https://upload.orvanta.com");
  // A bare host without a scheme, unlike the URLs around it.
  EXPECT_EQ(OrvantaURLs::analyticsURL(), "collector.orvanta.com");
  EXPECT_EQ(OrvantaURLs::API_URL(), "https://api.orvanta.com");
  EXPECT_EQ(OrvantaURLs::API_V2_URL(), "https://api.orvanta.com/api/v2");
  EXPECT_EQ(OrvantaURLs::OAUTH_URL(), "https://api.orvanta.com/services/oauth/1.0a");
  EXPECT_EQ(OrvantaURLs::OAUTH_GET_REQUEST_TOKEN(),
            "https://api.orvanta.com/services/oauth/1.0a/getRequestToken");
  EXPECT_EQ(OrvantaURLs::OAUTH_AUTHORIZE_USER(),
            "https://api.orvanta.com/services/oauth/1.0a/authorizeWithPassword");
  EXPECT_EQ(OrvantaURLs::OAUTH_GET_ACCESS_TOKEN(),
            "https://api.orvanta.com/services/oauth/1.0a/getAccessToken");
  EXPECT_EQ(OrvantaURLs::AUTH_URL(), "https://secure.orvanta.com");
  EXPECT_EQ(OrvantaURLs::PASSWORD_RESET(), "https://secure.orvanta.com/passwordreset/request");
}

// The once-computed addresses keep the environment of their first read, so
// these checks run in a fresh process each.
class OrvantaURLsFreshProcess : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary again for each death test instead of only forking.
  // A plain fork would inherit addresses that earlier tests had already fixed in the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The closing exit(0) is needed because a death test whose statement runs to its end counts as
// failed. Commas in the body must stand inside parentheses, as braces do not keep the preprocessor
// from splitting the argument.
#define EXPECT_IN_FRESH_PROCESS(body) \
  EXPECT_EXIT(                        \
      {                               \
        body;                         \
        std::exit(0);                 \
      },                              \
      ::testing::ExitedWithCode(0), "")

// Used in place of EXPECT_EQ because a gtest failure recorded in the child does not reach the
// parent; the exit code does. Status 1 misses the expected 0, and the text on stderr names the
// check.
void require(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "failed: " << what << "\n";
    std::exit(1);
  }
}

TEST_F(OrvantaURLsFreshProcess, ClientCredentialStartsEmpty) {
  EXPECT_IN_FRESH_PROCESS(require(clientCredential() == nullptr, "credential"));
}

TEST_F(OrvantaURLsFreshProcess, InsideBeforeFirstReadFixesTheInternalDomain) {
  // API_V2_URL is first read after the switch back to production and still has the inside domain,
  // whereas ORVANTA_HOST returns to "orvanta.com" at once.
  EXPECT_IN_FRESH_PROCESS({
    OrvantaURLs::setEnvironment(Env::inside);
    require(OrvantaURLs::API_URL() == "https://api.inside.orvanta.com", "API_URL");
    require(OrvantaURLs::UPLOAD_URL() == "https://upload.inside.orvanta.com", "UPLOAD_URL");
    require(OrvantaURLs::analyticsURL() == "collector.inside.orvanta.com", "analytics");
    OrvantaURLs::setEnvironment(Env::production);
    require(OrvantaURLs::API_V2_URL() == "https://api.inside.orvanta.com/api/v2", "API_V2_URL");
    require(OrvantaURLs::ORVANTA_HOST() == "orvanta.com", "host follows");
  });
}

TEST_F(OrvantaURLsFreshProcess, LaterChangeMovesOnlyTheLiveAddresses) {
  // API_URL is read under production and stays there. AUTH_URL is first read after the change, so
  // it takes the inside domain.
  EXPECT_IN_FRESH_PROCESS({
    require(OrvantaURLs::API_URL() == "https://api.orvanta.com", "API_URL");
    OrvantaURLs::setEnvironment(Env::inside);
    require(OrvantaURLs::API_URL() == "https://api.orvanta.com", "API_URL fixed");
    require(OrvantaURLs::AUTH_URL() == "https://secure.inside.orvanta.com", "AUTH_URL first read");
    require(OrvantaURLs::ORVANTA_HOST() == "inside.orvanta.com", "host");
    require(OrvantaURLs::UPLOAD_URL() == "https://upload.inside.orvanta.com", "upload");
  });
}

TEST_F(OrvantaURLsFreshProcess, DomainsComeFromSettings) {
  // The variables are set before the first read, and they end with the child process. The upload
  // setting replaces the whole inside address, while production still derives its own from
  // ORVANTA_DOMAIN.
  EXPECT_IN_FRESH_PROCESS({
    setenv("ORVANTA_DOMAIN", "example.test", 1);
    setenv("ORVANTA_INSIDE_UPLOAD_URL", "https://up.inside.test", 1);
    setenv("ORVANTA_ANALYTICS_HOST", "c.example.test", 1);
    require(OrvantaURLs::API_V2_URL() == "https://api.example.test/api/v2", "API_V2_URL");
    require(OrvantaURLs::UPLOAD_URL() == "https://upload.example.test", "upload");
    require(OrvantaURLs::analyticsURL() == "c.example.test", "analytics");
    OrvantaURLs::setEnvironment(Env::inside);
    require(OrvantaURLs::UPLOAD_URL() == "https://up.inside.test", "inside upload");
  });
}

TEST(OrvantaURLs, MakeURLFromURIParts) {
  using std::nullopt;
  const std::string v2 = OrvantaURLs::API_V2_URL();
  struct Case {
    std::optional<std::string> type, key, action;
    std::string suffix;
  };
  // A part that is empty or holds a space is dropped, and a key counts only behind a usable type.
  // So {"a b", "abc", "images"} loses its type, then its key, and leaves "!images".
  const Case cases[] = {
      {"user", "jdoe", nullopt, "/user/jdoe"},
      {"album", nullopt, "images", "/album!images"},
      {"album", "abc", "images", "/album/abc!images"},
      {nullopt, "abc", "authuser", "!authuser"},
      {"a b", "abc", nullopt, ""},
      {"a b", "abc", "images", "!images"},
      {"", "abc", nullopt, ""},
      {"user", "", "x y", "/user"},
      {"user", "j doe", nullopt, "/user"},
      {nullopt, nullopt, nullopt, ""},
      // Each part stays one path segment.
      {"user", "../node/xyz", nullopt, "/user/..%2Fnode%2Fxyz"},
      {"user", "a?b#c", "x/y", "/user/a%3Fb%23c!x%2Fy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OrvantaURLs::makeURLFromURIParts(c.type, c.key, c.action), v2 + c.suffix) << c.suffix;
  }
}

TEST(OrvantaURLs, CreateURLPutsExactlyOneSlashInFront) {
  const std::string api = OrvantaURLs::API_URL();
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v2/node/abc", "/api/v2/node/abc"},
      {"api/v2!authuser", "/api/v2!authuser"},
      {"", "/"},
  };
  for (const auto& [uri, suffix] : cases) EXPECT_EQ(OrvantaURLs::createURL(uri), api + suffix);
}

}  // namespace
}  // namespace OrvantaSDK
