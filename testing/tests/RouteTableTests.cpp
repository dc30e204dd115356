/*
 * Checks path matching on its own first, then the answers an emulator gives to whole requests. The
 * first test hands pairs of pattern and path straight to matchPathPattern and compares the
 * captures. The second sends requests through the fixture's emulator and looks at the status and a
 * piece of the body. Both walk a local table, so a new case is one more row.
 */
#include "orvanta/testing/RouteTable.h"

#include <gtest/gtest.h>

#include "EmulatorFixture.h"

namespace OrvantaTesting {
namespace {

using namespace TestSupport;

// A capture may be empty and may contain a slash: "{name}!uploadlimits" takes "a/b" from
// "a/b!uploadlimits", because the "!" is what ends it there. A placeholder at the end of the
// pattern does not swallow a "!children" suffix, so such a path needs a pattern of its own.
TEST(PathPattern, CapturesRunUpToTheNextCharacterOfThePattern) {
  struct Case {
    const char* pattern;
    const char* path;
    // nullopt means no match; an empty PathCaptures is a match by a pattern without placeholders,
    // such as "/api/v2/cart".
    std::optional<PathCaptures> expected;
  } cases[] = {
      {"/api/v2/node/{id}", "/api/v2/node/abc", PathCaptures{{"id", "abc"}}},
      {"/api/v2/node/{id}", "/api/v2/node/", PathCaptures{{"id", ""}}},
      {"/api/v2/node/{id}", "/api/v2/node/abc!children", std::nullopt},
      {"/api/v2/node/{id}!children", "/api/v2/node/abc!children", PathCaptures{{"id", "abc"}}},
      {"/api/v2/node/{id}!children", "/api/v2/node/abc!children!x", std::nullopt},
      {"/api/v2/user/{name}!uploadlimits", "/api/v2/user/a/b!uploadlimits",
       PathCaptures{{"name", "a/b"}}},
      {"/api/v2/album/{key}/image/{image}", "/api/v2/album/K/image/I-0",
       PathCaptures{{"key", "K"}, {"image", "I-0"}}},
      {"/api/v2/album/{key}/image/{image}", "/api/v2/album/K", std::nullopt},
      {"/api/v2/cart", "/api/v2/cart", PathCaptures{}},
      {"/api/v2/cart", "/api/v2/carts", std::nullopt},
      {"*", "/anything/at!all", PathCaptures{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.path);
    EXPECT_EQ(matchPathPattern(c.pattern, c.path), c.expected);
  }
}

class RoutingTest : public EmulatorFixture {};

// A path no route has gets the host's 404; a method its routes lack gets
// 405, except on API resources, where only an existing object gets 405.
TEST_F(RoutingTest, MissingPathsAndMethodsAnswerInTheHostsOwnForm) {
  const std::string api = emulator.apiBaseURL();
  const std::string root = emulator.rootNodeUri("alice");
  const std::string oauth = api + "/services/oauth/1.0a/";
  struct Case {
    const char* method;
    std::string url;
    int status;
    const char* body;  // a piece of the answer
  } cases[] = {
      {"GET", api + root + "!children", 200, "\"Node\""},
      {"DELETE", api + root + "!children", 405, "\"Code\":405"},
      {"DELETE", api + "/api/v2/node/nothing!children", 404, "\"Code\":404"},
      {"POST", api + "/api/v2/user/alice!uploadlimits", 405, "\"Code\":405"},
      {"GET", api + "/api/v2/user/alice!imagesignature", 405, "\"Code\":405"},
      {"GET", api + "/api/v2/nothing", 404, "\"Code\":404"},
      {"GET", api + "/elsewhere", 404, "\"Code\":404"},
      {"PUT", oauth + "getRequestToken", 405, ""},
      {"GET", oauth + "authorizeWithPassword", 405, "method_not_allowed"},
      {"GET", oauth + "nothing", 404, ""},
      {"GET", emulator.uploadBaseURL() + "/a.jpg", 405, "\"code\":5"},
      {"GET", emulator.collectorBaseURL() + "/com.snowplowanalytics.snowplow/tp2", 405, ""},
      {"GET", emulator.collectorBaseURL() + "/elsewhere", 404, ""},
      {"POST", "https://www." + emulator.domain() + "/", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    // Without a '?' find returns npos, and substr then keeps the whole URL.
    std::string base = c.url.substr(0, c.url.find('?'));
    // Each request carries alice's token, so the rows differ only in method and URL.
    Reply reply = call(c.method, base, "", aliceToken(), {{"Accept", "application/json"}});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.body.find(c.body), std::string::npos) << reply.body;
  }
}

}  // namespace
}  // namespace OrvantaTesting
