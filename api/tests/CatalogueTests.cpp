/*
 * Checks the helpers, response readers and request factories of the API layer by looking at the
 * values they return. No request made here is handed to a manager, so the tests read its UID,
 * headers, parameters and URL instead of an answer. A request can be built just while a client
 * credential is in force, so the tests that expect one hold a TestCredential for their whole body.
 * The limit for URL names is a mutable static shared by the program, and the test that changes it
 * puts it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "orvanta/api/TQAPI.h"
#include "orvanta/api/TQAPIResponse.h"
#include "orvanta/api/TQError.h"
#include "orvanta/api/TQNetworkingLogin.h"
#include "orvanta/sdk/OAuthCredential.h"
#include "orvanta/sdk/OrvantaURLs.h"
#include "orvanta/testing/ClientCredentialScope.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/testing/TestSupport.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaAPI;
using OrvantaPlatform::Data;
using OrvantaSDK::OAuthCredential;
using OrvantaSDK::OrvantaURLs;

namespace {

// The catalogue's tests sign with a fixed client credential.
struct TestCredential : OrvantaTesting::ClientCredentialScope {
  // The key comes back as the APIKey header value that LoginStepsCarryTheirSettings expects, so
  // the two must change together.
  TestCredential() : ClientCredentialScope("ck123", "cs456") {}
};

std::string bodyParameterText(const TQAPIRequest& r, const std::string& key) {
  const auto* v = r.bodyParameters().find(key);
  return v && v->isString() ? *v->asString() : "<none>";
}

}  // namespace

// Spaces and tabs are trimmed at both ends, then each character left that is neither letter nor
// digit becomes one hyphen, without merging neighbours. "  my  photos \t" is first cut to "my
// photos", its two inner spaces give two hyphens, and the upper-cased first letter makes it
// "My--photos".
TEST(GenerateUrlNameTest, Table) {
  // Ten characters more than the expected result holds: one "A" and 59 "a" make 60, so this row
  // depends on the limit in force when the test runs.
  const std::string seventy(70, 'a');
  // Some literals are split after an escape because a hex escape takes in every hex digit that
  // follows: "\xFFab" would be read as one oversized escape, not as a byte and two letters.
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Published from Ambrel", "Published-from-Ambrel"},
      {"  my  photos \t", "My--photos"},
      {"\xC3\xA9t\xC3\xA9: 2024", "\xC3\x89t\xC3\xA9--2024"},  // été: 2024 → Été--2024
      {"a-b", "A-b"},
      {"-", "-"},
      {"", ""},
      {" \t ", ""},
      {"\nx\n", "-x-"},     // line breaks are not trimmed
      {"a\xCC\x81", "A-"},  // a combining mark is no letter
      {"\xE6\x97\xA5\xE6\x9C\xAC 1", "\xE6\x97\xA5\xE6\x9C\xAC-1"},  // 日本 1
      {"\xF0\x9F\x98\x80x", "-x"},                                   // an emoji becomes one hyphen
      {"x\xD9\xA3", "X\xD9\xA3"},  // Arabic-Indic digit three is Nd
      {"\xC3\x9F"
       "a",
       "SSa"},  // ß upper-cases to two letters
      {seventy, "A" + std::string(59, 'a')},
      {"\xFF"
       "ab",
       "-ab"},  // a stray byte becomes a hyphen
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(TQAPI::generateUrlName(tc.in), tc.out) << tc.in;
  }
}

// The cut is made on characters, not bytes. With a limit of 3, four two-byte letters (8 bytes)
// keep three of them (6 bytes).
TEST(GenerateUrlNameTest, LimitCountsCharactersAndAppliesBeforeUpperCasing) {
  // The checks below are EXPECTs, which carry on after a failure, so the line that restores this
  // value is still reached.
  const int saved = TQAPI::Constants::maxUrlNameLength;
  TQAPI::Constants::maxUrlNameLength = 3;
  EXPECT_EQ(TQAPI::generateUrlName("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), "\xC3\x89\xC3\xA9\xC3\xA9");
  // The cut leaves "ßab", three characters; upper-casing then turns ß into "SS", and the result
  // has four.
  EXPECT_EQ(TQAPI::generateUrlName("\xC3\x9F"
                                   "abc"),
            "SSab");  // one longer than the limit
  TQAPI::Constants::maxUrlNameLength = 0;
  EXPECT_EQ(TQAPI::generateUrlName("abc"), "");
  // The same name again under another limit is not answered from before.
  TQAPI::Constants::maxUrlNameLength = 2;
  EXPECT_EQ(TQAPI::generateUrlName("abc"), "Ab");
  TQAPI::Constants::maxUrlNameLength = saved;
  // Under the restored limit the same input is given in full again, although shorter answers for
  // it were made a moment ago.
  EXPECT_EQ(TQAPI::generateUrlName("abc"), "Abc");
}

TEST(BuildURITest, Table) {
  using E = TQAPIEndpoint;
  using A = TQAPIEndpointAction;
  using Ids = std::vector<std::string>;
  // An absent identifier list and an empty one both add no segment. A full node URI in first place
  // is reduced to its last part, and a second one is reduced along with it; after a plain "x9",
  // however, the second URI counts as an ordinary identifier and its slashes are escaped.
  struct {
    E type;
    std::optional<Ids> ids;
    std::optional<A> action;
    std::string out;
  } cases[] = {
      {E::user, Ids{"jdoe"}, A::uploadLimits, "/api/v2/user/jdoe!uploadlimits"},
      {E::album, Ids{"a1", "b2"}, A::sortImages, "/api/v2/album/a1,b2!sortimages"},
      {E::node, Ids{"/api/v2/node/x9"}, {}, "/api/v2/node/x9"},
      {E::folder, {}, {}, "/api/v2/folder/user"},
      {E::user, Ids{}, A::uploadLimits, "/api/v2/user!uploadlimits"},
      {E::node, Ids{"x9", "/api/v2/node/y"}, {}, "/api/v2/node/x9,%2Fapi%2Fv2%2Fnode%2Fy"},
      {E::node, Ids{"/api/v2/node/x9", "/api/v2/node/y"}, {}, "/api/v2/node/x9,y"},
      {E::node, Ids{"/x9"}, {}, "/api/v2/node/x9"},
      {E::albumTemplate, {}, A::usernameLookup, "/api/v2/albumtemplate!nicknamelookup"},
      // Identifiers are one path segment each: no path parts, actions or queries of their own.
      {E::user, Ids{"../admin!delete?x=1"}, {}, "/api/v2/user/..%2Fadmin%21delete%3Fx%3D1"},
      {E::user, Ids{"j doe"}, {}, "/api/v2/user/j%20doe"},
  };
  for (const auto& tc : cases) {
    // The expected URI labels a failing row.
    EXPECT_EQ(TQAPI::buildURI(tc.type, tc.ids, tc.action), tc.out) << tc.out;
  }
}

TEST(TQErrorTest, KindsCodesAndMessages) {
  auto billing = makeTQError(TQAPIErrorType::billingError);
  EXPECT_THAT(billing, ErrorIs("TQAPIErrorDomain", 402));
  EXPECT_EQ(billing->type, TQAPIErrorType::billingError);
  EXPECT_TRUE(billing->userInfo.empty());
  EXPECT_EQ(message(billing->type), "account suspended or closed");
  EXPECT_TRUE(OrvantaPlatform::isError(billing, TQAPIErrorType::billingError));

  // A number without an enumerator gives an empty optional, so callers must handle that case
  // before they use the type.
  EXPECT_EQ(tqAPIErrorTypeFromRawValue(6), std::nullopt);
  EXPECT_EQ(tqAPIErrorTypeFromRawValue(100), TQAPIErrorType::emptyResponse);

  // A foreign domain is not kept: the error moves to the API's own domain with type unknown, while
  // the code 7 and the user info survive.
  auto other = makeTQError("SomeDomain", 7, {{"k", "v"}});
  EXPECT_THAT(other, ErrorIs("TQAPIErrorDomain", 7));
  EXPECT_EQ(other->type, TQAPIErrorType::unknown);
  EXPECT_EQ(other->userInfo.at("k"), "v");

  EXPECT_EQ(tqAPIResponseCodeFromRawValue(420), TQAPIResponseCode::slowDown);
  EXPECT_EQ(tqAPIResponseCodeFromRawValue(418), std::nullopt);
}

// The code counts only as a JSON number in a top-level object; a string, a boolean or an enclosing
// array gives nothing. Problems are gathered over the POST entries, and an entry without them is
// passed over. One problem that is no string, or one entry that is no object, voids the whole
// list, and an empty POST gives no list rather than an empty one.
TEST(TQAPIResponseTest, DerivedReaders) {
  struct {
    const char* body;
    std::optional<long> code;
    std::optional<std::vector<std::string>> problems;
  } cases[] = {
      {R"({"Code":201})", 201, std::nullopt},
      {R"({"Code":"201"})", std::nullopt, std::nullopt},
      {R"({"Code":true})", std::nullopt, std::nullopt},
      {R"([{"Code":201}])", std::nullopt, std::nullopt},
      {R"({"Options":{"Parameters":{"POST":[]}}})", std::nullopt, std::nullopt},
      {R"({"Options":{"Parameters":{"POST":[{"Problems":["a","b"]},{}]}}})", std::nullopt,
       std::vector<std::string>{"a", "b"}},
      {R"({"Options":{"Parameters":{"POST":[{"Problems":["a",1]}]}}})", std::nullopt, std::nullopt},
      {R"({"Options":{"Parameters":{"POST":[{"Problems":["a"]},3]}}})", std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    TQAPIResponse r(nullptr, OrvantaTesting::bytesOf(tc.body), nullptr);
    EXPECT_EQ(r.responseCode(), tc.code) << tc.body;
    EXPECT_EQ(r.problems(), tc.problems) << tc.body;
  }

  TQAPIResponse none(nullptr, std::nullopt, nullptr);
  EXPECT_FALSE(none.json);
  EXPECT_FALSE(none.utf8());
  // These two bytes are not valid UTF-8, so a body that is present reads like an absent one here.
  // The next response is the reverse case: readable text that is no JSON.
  TQAPIResponse binary(nullptr, Data{0xff, 0xfe}, nullptr);
  EXPECT_FALSE(binary.utf8());
  TQAPIResponse text(nullptr, OrvantaTesting::bytesOf("oauth_token=a"), nullptr);
  EXPECT_EQ(text.utf8(), "oauth_token=a");
  EXPECT_FALSE(text.json);
}

TEST(TQAPIRequestTest, UIDsAndEquality) {
  TestCredential credential;
  const std::string url = "https://api.example.test/api/v2/user/jdoe?_filter=Name&x=%20";
  auto a = TQAPIRequest::make(url, OrvantaSDK::HTTPMethod::Get, nullptr);
  auto b = TQAPIRequest::make(url, OrvantaSDK::HTTPMethod::Get, nullptr);
  ASSERT_TRUE(a && b);
  // The UID is the URL with its query untouched, then the method, then the identifier if one was
  // given, joined by underscores.
  EXPECT_EQ(a->UID(), url + "_Get");
  // Two separate objects are equal when built from the same values.
  EXPECT_TRUE(*a == *b);
  EXPECT_TRUE(a->isEqual(b.get()));
  EXPECT_FALSE(a->isEqual(nullptr));

  auto withId =
      TQAPIRequest::make(url, OrvantaSDK::HTTPMethod::Post, nullptr, false, std::string("A"));
  EXPECT_EQ(withId->UID(), url + "_Post_A");
  EXPECT_FALSE(*a == *withId);

  // With the fourth argument true, a time in seconds is added as the last part of the UID.
  auto d1 = TQAPIRequest::make(url, OrvantaSDK::HTTPMethod::Patch, nullptr, true, std::string("A"));
  ASSERT_TRUE(d1);
  const std::string prefix = url + "_Patch_A_";
  // Has to be an ASSERT: with a shorter UID, substr() below would throw instead of reporting a
  // plain failure.
  ASSERT_TRUE(d1->UID()->starts_with(prefix));
  const double seconds = std::stod(d1->UID()->substr(prefix.size()));
  EXPECT_GT(seconds, 6e8);  // seconds since 2001, well after 2020

  EXPECT_EQ(a->contentType(), OrvantaSDK::MIMEType::json);
  EXPECT_EQ(a->acceptType(), OrvantaSDK::MIMEType::json);
  EXPECT_TRUE(OrvantaPlatform::headerValue(a->headerParameters(), "User-Agent").has_value());
}

TEST(TQAPIRequestTest, NothingWithoutClientCredentialOrUsableURL) {
  {
    // A null credential takes the place of any other until the block ends, and the factories then
    // return null.
    OrvantaTesting::ClientCredentialScope none(nullptr);
    EXPECT_FALSE(
        TQAPIRequest::make("https://api.example.test/x", OrvantaSDK::HTTPMethod::Get, nullptr));
    EXPECT_FALSE(TQAPI::getRequestToken());
    EXPECT_FALSE(TQAPI::fetchCart(nullptr));
  }
  // Now that a credential is in force, the ftp scheme is what makes the next call return null.
  TestCredential credential;
  EXPECT_FALSE(TQAPIRequest::make("ftp://x/y", OrvantaSDK::HTTPMethod::Get, nullptr));
}

TEST(TQAPIRequestTest, HandleResponseWithoutHandlersOnlyStores) {
  TestCredential credential;
  auto r = TQAPIRequest::make("https://api.example.test/x", OrvantaSDK::HTTPMethod::Get, nullptr);
  ASSERT_TRUE(r);
  // Without handlers only the response is stored.
  r->handleResponse(nullptr);
  EXPECT_EQ(r->response(), nullptr);
}

// Follows the three login steps in order: get a request token, authorize the user with it,
// exchange it for an access token.
TEST(FactoryTest, LoginStepsCarryTheirSettings) {
  TestCredential credential;
  auto token = TQAPI::getRequestToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->contentType(), OrvantaSDK::MIMEType::formURLEncoded);
  EXPECT_EQ(token->acceptType(), OrvantaSDK::MIMEType::formURLEncoded);
  EXPECT_EQ(bodyParameterText(*token, "oauth_callback"), "oob");
  EXPECT_EQ(OrvantaPlatform::headerValue(token->headerParameters(), "APIKey"), "ck123");
  EXPECT_TRUE(token->requireAuthorizationHeader());
  EXPECT_EQ(token->responseOptions(), OrvantaSDK::OVSDKAPIRequestResponseOptions::UTF8);
  EXPECT_TRUE(token->UID()->starts_with(OrvantaURLs::OAUTH_GET_REQUEST_TOKEN() + "_Post_"));

  const OAuthCredential requestToken("rt", "rs");
  // A missing one-time code and an empty one are treated alike: the parameter is left out, not
  // sent blank.
  for (const std::optional<std::string>& mfa :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto authorize = TQAPI::authorizeUser("jdoe", "pw", mfa, requestToken);
    ASSERT_TRUE(authorize);
    EXPECT_FALSE(authorize->bodyParameters().contains("OTPCode"));
  }
  auto authorize = TQAPI::authorizeUser("jdoe", "pw", std::string("123456"), requestToken);
  ASSERT_TRUE(authorize);
  // Compares the order of the parameters as well as their names; the one-time code comes last.
  std::vector<std::string> keys;
  for (const auto& [k, v] : authorize->bodyParameters()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Password", "Email", "Access", "Permissions",
                                            "oauth_token", "OTPCode"}));
  EXPECT_EQ(bodyParameterText(*authorize, "Email"), "jdoe");
  EXPECT_EQ(bodyParameterText(*authorize, "oauth_token"), "rt");
  EXPECT_EQ(bodyParameterText(*authorize, "OTPCode"), "123456");
  EXPECT_EQ(authorize->acceptType(), OrvantaSDK::MIMEType::json);
  EXPECT_FALSE(authorize->requireAuthorizationHeader());

  auto exchange =
      TQAPI::exchangeForAccessToken("v&1", std::make_shared<const OAuthCredential>(requestToken));
  ASSERT_TRUE(exchange);
  // Kept in a local so that the pointers find() returns stay valid through the checks.
  const auto query = exchange->queryParameters();
  ASSERT_TRUE(query.find("oauth_verifier"));
  // The "&" is stored as %26, since a bare one would end the value in a query string.
  EXPECT_EQ(*query.find("oauth_verifier")->asString(), "v%261");
  EXPECT_FALSE(query.contains("APIKey"));  // signed with the request token instead
}

TEST(FactoryTest, ServiceCallsAndTheirURLs) {
  TestCredential credential;
  auto access = std::make_shared<const OAuthCredential>("at", "as");
  auto cart = TQAPI::fetchCart(access);
  ASSERT_TRUE(cart);
  EXPECT_EQ(cart->UID(), OrvantaURLs::API_V2_URL() + "/cart_Get");
  auto cookie = TQAPI::generateSessionCookie(access);
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->UID(), OrvantaURLs::API_V2_URL() + "/generatesession_Post");
  // The slash in the user name is escaped and stays inside its segment, while the "!" that starts
  // the action is left as it is.
  auto limits = TQAPI::fetchUploadLimits("j/doe");
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->UID(), OrvantaURLs::API_URL() + "/api/v2/user/j%2Fdoe!uploadlimits_Get");
}
