/*
 * Builds OVSDKAPIRequest objects from endpoints and compares the URLRequest they produce with
 * expected text. A request is made first, then changed through its setters or its component, and
 * urlRequest() at last puts address, header fields, body and signature together. The client
 * credential is shared state outside the fixture, so it is set before each fixture test and
 * cleared afterwards. Captured log lines show which refused input is reported and which is dropped
 * in silence. Signed results go to an RFC 5849 verifier, which gets the finished URLRequest and
 * the two secrets and nothing else.
 */
#include "orvanta/sdk/OVSDKAPIRequest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/platform/system/SystemLog.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "orvanta/sdk/StringExtensions.h"
#include "orvanta/sdk/tests/RFC5849Verifier.h"

namespace OrvantaSDK {
namespace {

using OrvantaPlatform::Array;
using OrvantaPlatform::Data;
using OrvantaPlatform::Map;
using OrvantaPlatform::ScopedLogCapture;
using OrvantaPlatform::URLRequest;
using OrvantaPlatform::Value;
using testing::parseAuthorization;
using testing::verifyRFC5849;

// Letters and digits only, so the key reads the same in a query and can be appended to an expected
// address without encoding.
constexpr const char* kKey = "ConsumerKey0123456789abcdefABCDE";
constexpr const char* kSecret = "ConsumerSecret";
// The refused name follows directly after the final space, so prefix plus "_timing" gives the full
// message for that name.
constexpr const char* kReservedWarning =
    "WARNING: Couldn't use parameter reserved by Orvanta API Framework: ";

// Keeps a client credential in place around each test, because make() returns null without one.
class RequestTest : public ::testing::Test {
 protected:
  // Runs before the test body, so tests that need another credential, or none, replace this one
  // themselves.
  void SetUp() override { setClientCredential(std::make_shared<OAuthCredential>(kKey, kSecret)); }
  // The credential outlives the fixture object, so without this reset it would still be set for
  // whatever test runs next.
  void TearDown() override { setClientCredential(nullptr); }

  // With the default null token the request is identified by its APIKey parameter; passing a token
  // makes it a signed one.
  static OVSDKAPIRequestPtr make(std::string_view url, HTTPMethod method = HTTPMethod::Get,
                                 OAuthCredentialPtr token = nullptr) {
    return OVSDKAPIRequest::make(url, method, std::move(token));
  }
  static std::string address(const OVSDKAPIRequestPtr& request) {
    const auto r = request->urlRequest();
    return r ? r->url()->absoluteString() : "<none>";
  }
  static std::string bodyText(const URLRequest& r) {
    return r.httpBody() ? std::string(r.httpBody()->begin(), r.httpBody()->end()) : "<none>";
  }
  // Counts log records, not occurrences: a record that holds the text twice still adds one.
  static size_t countContaining(const ScopedLogCapture& log, std::string_view text) {
    size_t n = 0;
    for (const auto& record : log.records()) n += record.message.find(text) != std::string::npos;
    return n;
  }

  const OAuthCredentialPtr token_ = std::make_shared<OAuthCredential>("tokenKey", "tokenSecret");
};

TEST_F(RequestTest, NeedsAClientCredential) {
  // Undoes SetUp, which has already installed a credential by now.
  setClientCredential(nullptr);
  ScopedLogCapture log;
  // A usable endpoint and two unusable ones all end in the same error, so the missing credential
  // is what gets reported whatever the endpoint looks like. Three calls therefore leave exactly
  // three records.
  for (const char* url : {"https://api.orvanta.com/x", "not a url", ""}) {
    EXPECT_EQ(make(url), nullptr) << url;
  }
  EXPECT_EQ(countContaining(log,
                            "ERROR: OVSDKAPIRequest::init failed: OrvantaSDK.clientCredential "
                            "must be set before using the SDK"),
            3u);
}

TEST_F(RequestTest, CopiesTheClientCredential) {
  const auto request = make("https://h/x");
  // Replaced after the request was made: the request must go on using the key it was built with,
  // both in credentials() and in the address.
  setClientCredential(std::make_shared<OAuthCredential>("other", "x"));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->credentials()->key(), kKey);
  EXPECT_EQ(address(request), std::string("https://h/x?APIKey=") + kKey);
}

TEST_F(RequestTest, NormalisesTheEndpoint) {
  struct Case {
    std::string endpoint;
    // The part before "?", with its scheme settled and any fragment gone.
    std::optional<std::string> base;  // nothing: construction fails
    std::string query;
  };
  const Case cases[] = {
      {"HTTP://host/x", "https://host/x", ""},
      {"HTTPS://Host/X", "HTTPS://Host/X", ""},
      {"http://host/http/x", "https://host/http/x", ""},
      {"https://host:8443/a?b=1#frag", "https://host:8443/a", "b=1"},
      {"host/x?a=1", "https://host/x", "a=1"},
      {"ftp://host/x", std::nullopt, ""},
      {"https://host/a b", std::nullopt, ""},
      {"https://host/\xC3\xA9", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // One capture for each case, so that the check for an empty log speaks for this endpoint
    // alone.
    ScopedLogCapture log;
    const auto request = make(c.endpoint);
    if (!c.base) {
      EXPECT_EQ(request, nullptr) << c.endpoint;
      continue;
    }
    ASSERT_NE(request, nullptr) << c.endpoint;
    EXPECT_EQ(request->originalBasePortion(), *c.base);
    EXPECT_EQ(request->originalQueryPortion(), c.query);
    EXPECT_TRUE(log.records().empty()) << c.endpoint;
  }
}

TEST_F(RequestTest, TakesUsablePairsOfTheEndpointQueryAsWritten) {
  ScopedLogCapture log;
  // Of the seven pieces three survive: "a=1", "d=%20" and "e%20=1". "b" has no "=", "c=1=2" has
  // two, "=5" has no key, and "_timing" is reserved.
  const auto request = make("https://host/x?a=1&_timing=true&b&c=1=2&d=%20&=5&e%20=1");
  ASSERT_NE(request, nullptr);
  // The original query is kept whole, including the pieces that did not become parameters.
  EXPECT_EQ(request->originalQueryPortion(), "a=1&_timing=true&b&c=1=2&d=%20&=5&e%20=1");
  const auto& parameters = request->component().parameters;
  ASSERT_EQ(parameters.size(), 3u);
  EXPECT_EQ(parameters[0].key, "a");
  EXPECT_EQ(parameters[0].value, Value("1"));
  EXPECT_EQ(parameters[1].key, "d");
  // Percent escapes are neither decoded here nor encoded a second time in the address below.
  EXPECT_EQ(parameters[1].value, Value("%20"));
  EXPECT_EQ(parameters[2].key, "e%20");
  // Just the reserved name is logged; the malformed pieces vanish without a record.
  EXPECT_EQ(log.records().size(), 1u);
  EXPECT_TRUE(log.contains(std::string(kReservedWarning) + "_timing"));
  // The address is written from the accepted parameters, not from the original query, and the
  // APIKey comes before them.
  EXPECT_EQ(address(request), std::string("https://host/x?APIKey=") + kKey + "&a=1&d=%20&e%20=1");
}

TEST_F(RequestTest, RawValuesOfTheEnumerations) {
  EXPECT_EQ(httpMethodFromRawValue("PATCH"), HTTPMethod::Patch);
  // Raw values are matched letter for letter, so "get" is not GET and "application/JSON" is not
  // the JSON type. Unknown text gives nothing rather than a default.
  EXPECT_EQ(httpMethodFromRawValue("get"), std::nullopt);
  EXPECT_EQ(rawValue(HTTPMethod::Options), "OPTIONS");
  EXPECT_EQ(mimeTypeFromRawValue("application/x-www-form-urlencoded"), MIMEType::formURLEncoded);
  EXPECT_EQ(mimeTypeFromRawValue("application/JSON"), std::nullopt);
  EXPECT_EQ(verbosityLevelFromRawValue("3"), VerbosityLevel::VerbosityLevel3);
  EXPECT_EQ(verbosityLevelFromRawValue("4"), std::nullopt);
}

TEST(ResponseOptions, BehaveAsABitSet) {
  using O = OVSDKAPIRequestResponseOptions;
  // All has every one of the 64 bits set, so any option set is a subset of it.
  EXPECT_EQ(O::All.rawValue(), ~std::uint64_t{0});
  EXPECT_FALSE(O::None.boolValue());
  O options{O::JSON, O::UTF8};
  // JSON and UTF8 are the two lowest bits, 1 and 2 in some order, which makes 3 together.
  EXPECT_EQ(options.rawValue(), 3u);
  EXPECT_TRUE(options.contains(O::JSON));
  EXPECT_TRUE(options.isSubset(O::All));
  EXPECT_TRUE(O::All.isSuperset(options));
  EXPECT_TRUE(O::JSON.isDisjoint(O::UTF8));
  EXPECT_EQ(options.subtracting(O::JSON), O::UTF8);
  // JSON is in both sets and cancels out, which leaves UTF8.
  EXPECT_EQ(O::JSON.symmetricDifference(options), O::UTF8);
  // remove() and insert() return whether the set changed, so the order of these four calls
  // matters: UTF8 leaves once, JSON is still there and can't be inserted again, and UTF8 can then
  // come back.
  EXPECT_TRUE(options.remove(O::UTF8));
  EXPECT_FALSE(options.remove(O::UTF8));
  EXPECT_FALSE(options.insert(O::JSON));
  EXPECT_TRUE(options.insert(O::UTF8));
}

TEST_F(RequestTest, ComponentAddsAreAllOrNothing) {
  ScopedLogCapture log;
  OVSDKAPIComponent c;
  // An empty list has nothing to refuse and counts as success, unlike the empty multi-argument
  // groups further down.
  EXPECT_TRUE(c.addFilters({}));
  // "Name" alone would be accepted, but the unusable "a b" beside it keeps both out.
  EXPECT_FALSE(c.addFilters({"Name", "a b"}));
  EXPECT_TRUE(c.filters().empty());
  // The repeated "Name" is no error, yet it is stored once: three names in, two filters held.
  EXPECT_TRUE(c.addFilters({"Name", "Uri", "Name"}));
  EXPECT_FALSE(c.addFilter(""));
  EXPECT_EQ(c.filters().size(), 2u);
  EXPECT_FALSE(c.addFilterURI("x\n"));
  EXPECT_TRUE(c.filterURIs().empty());

  // Both reserved names are reported, so checking goes on after the first refusal, while the
  // usable "a" and "b" are not stored either.
  EXPECT_FALSE(c.addParameters({{"a", 1}, {"APIKey", "x"}, {"b", 2}, {"_expand", "y"}}));
  EXPECT_TRUE(c.parameters.empty());
  EXPECT_EQ(countContaining(log, kReservedWarning), 2u);
  EXPECT_FALSE(c.addParameter({"has space", 1}));
  EXPECT_EQ(countContaining(log, kReservedWarning), 2u);  // unusable keys are refused silently
  EXPECT_TRUE(c.addParameters({}));
  // Parameters are a list and keep equal keys, in contrast to filters.
  EXPECT_TRUE(c.addParameters({{"a", 1}, {"a", 2}}));
  EXPECT_EQ(c.parameters.size(), 2u);

  // A group without parameters is refused, and so is a list that is empty or holds only empty
  // groups, since nothing would be added.
  EXPECT_FALSE(c.addMultiargParameter({}));
  EXPECT_FALSE(c.addMultiargParameters({}));
  EXPECT_FALSE(c.addMultiargParameters({{}, {}}));
  // The reserved name in the second group also keeps the valid first group out.
  EXPECT_FALSE(c.addMultiargParameters({{{"x", 1}}, {{"_method", "y"}}}));
  EXPECT_TRUE(c.multiargParameters().empty());
  // Empty groups next to a filled one are skipped, so three groups in leave one stored.
  EXPECT_TRUE(c.addMultiargParameters({{}, {{"x", 1}}, {}}));
  EXPECT_EQ(c.multiargParameters().size(), 1u);

  EXPECT_TRUE(c.addExpansions({}));
  const auto e = OVSDKAPIExpansion::make("User");
  // The same expansion object may be added twice and is counted twice; equal keys are merged only
  // when the config dictionary is built.
  EXPECT_TRUE(c.addExpansions({e, e}));
  EXPECT_EQ(c.expansions().size(), 2u);
}

TEST_F(RequestTest, ExpansionKeysMustBeUsable) {
  // Empty keys, keys with white space or a line break, and this non-ASCII one give null, so an
  // existing expansion has a usable key.
  for (const char* key : {"", "a b", "key\n", "\xE3\x80\x80"}) {
    EXPECT_EQ(OVSDKAPIExpansion::make(key), nullptr) << key;
  }
  ASSERT_NE(OVSDKAPIExpansion::make("User"), nullptr);
  EXPECT_EQ(OVSDKAPIExpansion::make("User")->expansionKey(), "User");
}

TEST_F(RequestTest, BodyAndHeaderParameters) {
  ScopedLogCapture log;
  const auto request = make("https://h/x");
  EXPECT_FALSE(request->setBodyParameter("", Value(1)));
  EXPECT_FALSE(request->setHeaderParameter("", "v"));
  // No value means an empty string here, not the removal of the parameter. The next call then
  // replaces it under the same key.
  EXPECT_TRUE(request->setBodyParameter("a", std::nullopt));
  EXPECT_EQ(*request->bodyParameters().find("a"), Value(""));
  EXPECT_TRUE(request->setBodyParameter("a", Value(2)));
  EXPECT_EQ(*request->bodyParameters().find("a"), Value(2));
  EXPECT_TRUE(request->setHeaderParameter("X-A", std::nullopt));
  EXPECT_TRUE(request->setHeaderParameter("X-A", "2"));
  EXPECT_EQ(request->headerParameters(), (OrvantaPlatform::HTTPHeaderFields{{"X-A", "2"}}));

  // A line break in a name or value would start a new header line on the wire, so the whole field
  // is refused and the fields set earlier stay as they are.
  EXPECT_FALSE(request->setHeaderParameter("X-B", "v\r\nX-Injected: 1"));
  EXPECT_FALSE(request->setHeaderParameter("X-B\n", "v"));
  // The explicit length 3 keeps the NUL and the "w"; without it the string would end after "v".
  EXPECT_FALSE(request->setHeaderParameter("X-B", std::string("v\0w", 3)));
  EXPECT_EQ(request->headerParameters().size(), 1u);
  EXPECT_EQ(countContaining(log, "refused header field"), 3u);
  // The log reports the refusal without repeating the refused value.
  EXPECT_FALSE(log.contains("X-Injected"));
}

TEST_F(RequestTest, ConfigDictionary) {
  const auto user = OVSDKAPIExpansion::make("User");
  user->addFilterURI("Node");
  user->setEnableShortURIs(true);
  const auto request = make("https://h/x");
  request->addExpansion(user);
  // The argument is true for the top level of a request and false for the component of an
  // expansion, which decides where plain parameters go.
  EXPECT_EQ(Value(request->component().configDictionary(true)).toJSON(),
            R"({"expand":{"User":{"filteruri":["Node"],"shorturis":true}}})");

  // Top-level parameters join the multi-argument groups last; in an
  // expansion they travel as "args".
  OVSDKAPIComponent top;
  ASSERT_TRUE(top.addParameter({"a", 1}));
  // Within a group the last value of a repeated key wins but keeps the first one's place: x, y, x
  // becomes {"x":"2","y":null}.
  ASSERT_TRUE(top.addMultiargParameter({{"x", "1"}, {"y", nullptr}, {"x", "2"}}));
  const auto nested = OVSDKAPIExpansion::make("Album");
  // A parameter without a value becomes null in the config, whereas the query writes it as
  // "empty=".
  nested->addParameters({{"count", 5}, {"none"}});
  // "All" is expressed as an empty array, and it overrides single filters, so "Ignored" doesn't
  // appear.
  nested->setFilterAll(true);
  nested->setFilterAllURIs(true);
  nested->addFilter("Ignored");
  const auto inner = OVSDKAPIExpansion::make("Images");
  inner->addFilters({"Name"});
  nested->addExpansion(inner);
  // Two expansions share the key "Album"; the later, empty one replaces the filled one in the
  // dictionary.
  top.addExpansions({nested, OVSDKAPIExpansion::make("Album")});
  EXPECT_EQ(Value(top.configDictionary(true)).toJSON(),
            R"({"multiargs":[{"x":"2","y":null},{"a":1}],"expand":{"Album":{}}})");
  EXPECT_EQ(Value(nested->component().configDictionary(false)).toJSON(),
            R"({"filter":[],"filteruri":[],"args":{"count":5,"none":null},)"
            R"("expand":{"Images":{"filter":["Name"]}}})");

  EXPECT_TRUE(OVSDKAPIComponent().configDictionary(true).empty());
  OVSDKAPIComponent onlyArgs;
  onlyArgs.addParameter({"a", 1});
  // Without multi-argument groups, top-level parameters travel in the query instead, so the config
  // stays empty.
  EXPECT_TRUE(onlyArgs.configDictionary(true).empty());
}

TEST_F(RequestTest, ConfigOfAnExpansionNestedInItselfEnds) {
  const auto loop = OVSDKAPIExpansion::make("Loop");
  // The expansion now contains itself, so writing the config has to stop at one that is already
  // being written. The outer level still shows its filter, and the inner one leaves no "expand"
  // entry.
  loop->addExpansion(loop);
  loop->addFilter("Name");
  OVSDKAPIComponent top;
  top.addExpansion(loop);
  EXPECT_EQ(Value(top.configDictionary(true)).toJSON(),
            R"({"expand":{"Loop":{"filter":["Name"]}}})");
#if defined(__SANITIZE_ADDRESS__)
  // Nothing removes an expansion, so the self-reference is a deliberate leak.
  __lsan_ignore_object(loop.get());
#endif
}

TEST_F(RequestTest, QueryCarriesTheReservedSwitches) {
  const auto request = make("https://h/x");
  EXPECT_EQ(address(request), std::string("https://h/x?APIKey=") + kKey);

  // The switches are set in a different order from the one expected below: their place in the
  // query is fixed, with APIKey first, _config last among them and the ordinary parameters after
  // that.
  request->setVerbosityLevel(VerbosityLevel::VerbosityLevel2);
  request->setEnableInlineExpansion(true);
  request->setEnableOrvantaInternalRedirect(true);
  request->setResponseLevel("Full");
  request->setEnableRoundtripTime(true);
  request->setEnableShortURIs(true);
  request->addParameters({{"k", "v"}, {"empty"}, {"n", 3}, {"b", false}, {"d", 0.5}});
  EXPECT_EQ(address(request), std::string("https://h/x?APIKey=") + kKey +
                                  "&_expandmethod=inline&_noredirect=true&_responseLevel=Full"
                                  "&_verbosity=2&_timing=true&_config=" +
                                  URLEncoded(R"({"shorturis":true})") +
                                  "&k=v&empty=&n=3&b=false&d=0.5");
}

TEST_F(RequestTest, QueryTextThatWouldChangeTheAddressGivesNoRequest) {
  // Parameter text goes into the query as given, so a space, "&", "#" or line break would alter
  // the address. Building then fails as a whole; the pair is not silently left out.
  for (const char* value : {"a b", "a&admin=1", "a#frag", "line\nbreak"}) {
    const auto request = make("https://h/x");
    request->addParameter({"q", value});
    EXPECT_FALSE(request->urlRequest().has_value()) << value;
    EXPECT_FALSE(request->url().has_value()) << value;
  }
  const auto request = make("https://h/x");
  // The response level is text from the caller too and meets the same check.
  request->setResponseLevel("Full&_method=DELETE");
  EXPECT_FALSE(request->urlRequest().has_value());
  EXPECT_FALSE(request->url().has_value());
  const auto ok = make("https://h/x");
  // "/", "?" and "=" may stand inside a query value, so they pass unencoded.
  ok->addParameter({"q", "a/b?c=d"});
  ASSERT_TRUE(ok->urlRequest().has_value());
  // The address alone is the signed request's, without building the rest.
  ASSERT_TRUE(ok->url().has_value());
  EXPECT_EQ(ok->url()->absoluteString(), ok->urlRequest()->url()->absoluteString());
}

TEST_F(RequestTest, RequestHeadFields) {
  const auto request = make("https://h/x", HTTPMethod::Delete);
  // Field names match without regard to letter case: setContentType replaces this value, while the
  // spelling "content-type" is kept.
  request->setHeaderParameter("content-type", "text/plain");
  request->setHeaderParameter("X-Trace", "1");
  request->setHeaderParameter("Accept", "text/html");
  request->setContentType(MIMEType::json);
  request->setAcceptType(MIMEType::json);
  const auto r = request->urlRequest();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->httpMethod(), "DELETE");
  EXPECT_EQ(r->timeoutInterval(), 60);
  EXPECT_EQ(r->cachePolicy(), OrvantaPlatform::URLRequestCachePolicy::UseProtocolCachePolicy);
  // The whole set of fields is compared, so it also shows that a request without body and token
  // gets neither Content-Length nor Authorization.
  EXPECT_EQ(
      r->allHTTPHeaderFields(),
      (OrvantaPlatform::HTTPHeaderFields{
          {"content-type", "application/json"}, {"X-Trace", "1"}, {"Accept", "application/json"}}));
  EXPECT_FALSE(r->httpBody());
}

TEST_F(RequestTest, Bodies) {
  // 2021-03-04 at noon UTC is that day in every time zone within 11 hours.
  const OrvantaPlatform::Date noon{1614859200};
  struct Case {
    std::optional<MIMEType> type;
    Map parameters;
    std::optional<std::string> raw;
    std::string body;  // "<none>": no body
    bool contentLength;
  };
  // A form body percent-encodes its text, writes a date as its day and leaves an array's value
  // empty; the first body is 49 bytes long. JSON has no form for a date, so that case ends without
  // a body. Parameters without a content type are not sent. Raw bytes take precedence over
  // parameters and get no Content-Length here.
  const Case cases[] = {
      {MIMEType::formURLEncoded,
       Map{{"name", "a b&c"}, {"flag", true}, {"day", noon}, {"list", Array{1}}, {"n", 7}},
       {},
       "name=a%20b%26c&flag=true&day=2021-03-04&list=&n=7",
       true},
      {MIMEType::json,
       Map{{"Name", "x"}, {"Count", 2}, {"Nested", Map{{"a", Array{true}}}}},
       {},
       R"({"Name":"x","Count":2,"Nested":{"a":[true]}})",
       true},
      {MIMEType::json, Map{{"When", noon}}, {}, "<none>", false},
      {std::nullopt, Map{{"a", 1}}, {}, "<none>", false},
      {MIMEType::json, Map{{"a", 1}}, "raw bytes", "raw bytes", false},
      {std::nullopt, Map{}, "raw", "raw", false},
  };
  for (const auto& c : cases) {
    ScopedLogCapture log;
    const auto request = make("https://h/x", HTTPMethod::Post);
    request->setContentType(c.type);
    for (const auto& [key, value] : c.parameters) request->setBodyParameter(key, value);
    if (c.raw) request->setBody(Data(c.raw->begin(), c.raw->end()));
    const auto r = request->urlRequest();
    ASSERT_TRUE(r);
    EXPECT_EQ(bodyText(*r), c.body);
    EXPECT_EQ(r->value("Content-Length").has_value(), c.contentLength) << c.body;
    if (c.contentLength) {
      EXPECT_EQ(r->value("Content-Length"), std::to_string(c.body.size()));
    }
    // Only the JSON case that fails to serialize logs this error; a body missing for want of a
    // content type is no error.
    EXPECT_EQ(log.contains("ERROR: Could not form data serialized object from JSON body "
                           "parameters."),
              c.type == MIMEType::json && c.body == "<none>");
  }
}

TEST_F(RequestTest, APIKeyWithoutTokenSignatureWithOne) {
  struct Case {
    bool token;
    bool requireHeader;
    bool apiKey;
    bool signedRequest;
  };
  // A token replaces the APIKey by a signature. Requiring the header without a token gives both,
  // signed with an empty token and token secret.
  const Case cases[] = {
      {false, false, true, false},
      {true, false, false, true},
      {false, true, true, true},
      {true, true, false, true},
  };
  ScopedLogCapture log;  // the reserved _filter of the endpoint is logged
  for (const auto& c : cases) {
    const auto request = make("https://api.orvanta.com/api/v2/x?_filter=1&a=b", HTTPMethod::Post,
                              c.token ? token_ : nullptr);
    request->setRequireAuthorizationHeader(c.requireHeader);
    request->setContentType(MIMEType::formURLEncoded);
    // Form parameters are part of what RFC 5849 signs, so the verifier accepts the request only if
    // body and signature agree.
    request->setBodyParameter("Name", Value("My Album"));
    const auto r = request->urlRequest();
    ASSERT_TRUE(r);
    const auto& url = r->url()->absoluteString();
    EXPECT_EQ(url.find("APIKey=") != std::string::npos, c.apiKey) << url;
    EXPECT_EQ(url.find("_filter") != std::string::npos, false) << url;
    const auto header = r->value("Authorization");
    ASSERT_EQ(header.has_value(), c.signedRequest) << url;
    // The unsigned case ends here, as there is no header to parse.
    if (!header) continue;
    EXPECT_EQ(parseAuthorization(*header)->at("oauth_token"), c.token ? "tokenKey" : "");
    EXPECT_TRUE(verifyRFC5849(*r, kSecret, c.token ? "tokenSecret" : "").valid) << url;
  }
}

TEST_F(RequestTest, BodyParametersWithoutContentTypeDoNotAffectTheSignature) {
  const auto request = make("https://api.orvanta.com/x", HTTPMethod::Post, token_);
  // Without a content type this parameter is never sent. Were it signed nevertheless, the
  // verifier, which sees only the finished request, would compute a different signature.
  request->setBodyParameter("a", Value("1"));
  const auto r = request->urlRequest();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->httpBody());
  EXPECT_TRUE(verifyRFC5849(*r, kSecret, "tokenSecret").valid);
}

TEST_F(RequestTest, EveryReadSignsAfresh) {
  const auto request = make("https://api.orvanta.com/x", HTTPMethod::Get, token_);
  // Two reads of an unchanged request differ in their nonce, so code that compares or resends a
  // signed request has to keep the URLRequest it got.
  const auto a = request->urlRequest();
  const auto b = request->urlRequest();
  ASSERT_TRUE(a && b);
  EXPECT_NE(parseAuthorization(*a->value("Authorization"))->at("oauth_nonce"),
            parseAuthorization(*b->value("Authorization"))->at("oauth_nonce"));
}

TEST(MapMerge, RightReplacesEqualKeys) {
  Map left{{"a", 1}, {"b", 2}};
  // The left map is changed in place and returned: b becomes 3, a stays and c is added.
  Map& result = (left += Map{{"b", 3}, {"c", 4}});
  EXPECT_EQ(&result, &left);
  EXPECT_EQ(left, (Map{{"a", 1}, {"b", 3}, {"c", 4}}));
  // An empty map gives no string at all, not an empty one. The flag turns percent-encoding of keys
  // and values on, and null is written as an empty value.
  EXPECT_EQ(parameterString(Map{}, true), std::nullopt);
  EXPECT_EQ(parameterString(Map{{"k y", "v/w"}, {"x", nullptr}}, true), "k%20y=v%2Fw&x=");
  EXPECT_EQ(parameterString(Map{{"k y", "v/w"}}, false), "k y=v/w");
  // The largest unsigned 64-bit number must not turn negative or lose digits on its way to text.
  EXPECT_EQ(parameterString(Map{{"n", -1}, {"u", 18446744073709551615ull}}, false),
            "n=-1&u=18446744073709551615");
}

}  // namespace
}  // namespace OrvantaSDK
