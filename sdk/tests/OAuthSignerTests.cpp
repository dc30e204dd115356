#include "orvanta/sdk/OAuthSigner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/sdk/tests/RFC5849Verifier.h"

namespace OrvantaSDK {
namespace {

using OrvantaPlatform::Data;
using OrvantaPlatform::ScopedLogCapture;
using OrvantaPlatform::URL;
using OrvantaPlatform::URLRequest;
using testing::parseAuthorization;
using testing::verifyRFC5849;

constexpr const char* kConsumerKey = "dpf43f3p2l4k3l03";
constexpr const char* kConsumerSecret = "kd94hf93k423kf44";

class OAuthSignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setClientCredential(std::make_shared<OAuthCredential>(kConsumerKey, kConsumerSecret));
  }
  void TearDown() override { setClientCredential(nullptr); }

  // The parse result is dereferenced unchecked, so the URL passed in must be a valid one.
  static URLRequest request(std::string_view url, std::string method = "GET") {
    URLRequest r(*URL::parse(url));
    r.setHTTPMethod(std::move(method));
    return r;
  }
  static Data bytes(std::string_view text) { return Data(text.begin(), text.end()); }

  const OAuthSigner fixed_{[] { return "kllo9940pd9333jh"; }, [] { return 1191242096; }};
  const OAuthCredentialPtr token_ =
      std::make_shared<OAuthCredential>("nnch734d00sl2jdk", "pfkkdhi9sl3r4s00");
};

TEST_F(OAuthSignerTest, MatchesThePublishedExampleSignature) {
  auto r = request("http://photos.example.net/photos?file=vacation.jpg&size=original");
  fixed_.sign(r, token_);
  EXPECT_EQ(r.value("Authorization"),
            "OAuth realm=\"\", oauth_consumer_key=\"dpf43f3p2l4k3l03\", "
            "oauth_token=\"nnch734d00sl2jdk\", oauth_nonce=\"kllo9940pd9333jh\", "
            "oauth_timestamp=\"1191242096\", oauth_signature_method=\"HMAC-SHA1\", "
            "oauth_version=\"1.0\", oauth_signature=\"tR3%2BTy81lMeYAr%2FFid0kMTYa%2FWM%3D\"");
}

TEST_F(OAuthSignerTest, SortsEncodedPairsAsWholeStrings) {
  // "a-b=2" sorts before "a=1" because "-" sorts before "="; a sort by name
  // (the RFC's) puts "a" first and computes another signature.
  auto r = request("https://api.orvanta.com/api/v2/x?a=1&a-b=2");
  fixed_.sign(r, token_);
  const auto items = parseAuthorization(*r.value("Authorization"));
  ASSERT_TRUE(items);
  EXPECT_EQ(items->at("oauth_signature"), "JNkMHj3zyCG5sYJP5/Swn27VHpU=");
  // The verifier's rejection is the expected result: it shows that this query is one where the two
  // sort orders part.
  EXPECT_FALSE(verifyRFC5849(r, kConsumerSecret, token_->secret()).valid);
}

// A null token still yields an oauth_token item with an empty value. The form body takes part in
// the signature, and the verifier is given an empty token secret to match.
TEST_F(OAuthSignerTest, WithoutTokenSignsAnEmptyTokenAndAFormBody) {
  auto r = request("https://api.orvanta.com/services/oauth/1.0a/getRequestToken", "POST");
  r.setValue("application/x-www-form-urlencoded", "Content-Type");
  r.setHTTPBody(bytes("oauth_callback=oob"));
  fixed_.sign(r, nullptr);
  const auto items = parseAuthorization(*r.value("Authorization"));
  ASSERT_TRUE(items);
  EXPECT_EQ(items->at("oauth_token"), "");
  EXPECT_EQ(items->at("oauth_signature"), "J5LZnHfvi5rdiLxTDtVAgx4/ETQ=");
  EXPECT_TRUE(verifyRFC5849(r, kConsumerSecret, "").valid);
}

// The queries and bodies here sort the same way by name and by whole string, so the verifier can
// accept them. They cover escapes, a second "=" in a value, a name without a value, and bodies
// that are not forms.
TEST_F(OAuthSignerTest, IndependentVerifierAcceptsWhereTheSortsAgree) {
  struct Case {
    std::string url;
    std::string method;
    std::optional<std::string> contentType;
    std::optional<std::string> body;
    bool withToken;
  };
  const Case cases[] = {
      {"https://api.orvanta.com/api/v2/user/jdoe", "GET", {}, {}, true},
      {"https://api.orvanta.com/api/v2/node/x?_verbosity=1&_expandmethod=inline",
       "GET",
       {},
       {},
       true},
      {"https://api.orvanta.com/api/v2/x?q=a%20b%26c&e=%C3%A9&eq=x=y", "DELETE", {}, {}, true},
      {"https://api.orvanta.com/api/v2/x?flag", "GET", {}, {}, false},
      {"https://api.orvanta.com/api/v2/x", "POST", "application/x-www-form-urlencoded",
       "Name=My%20Album&Privacy=Private", true},
      {"https://api.orvanta.com/api/v2/x?a=1", "PATCH", "application/json", "{\"a\":\"2\"}", true},
      {"https://api.orvanta.com/api/v2/x", "POST",
       "application/x-www-form-urlencoded; charset=utf-8", "z=1", true},
      {"https://upload.orvanta.com/My%20File.jpg", "PUT", {}, "\xFF\xD8\xFF", true},
  };
  for (const auto& c : cases) {
    auto r = request(c.url, c.method);
    if (c.contentType) r.setValue(*c.contentType, "Content-Type");
    if (c.body) r.setHTTPBody(bytes(*c.body));
    const OAuthCredentialPtr token = c.withToken ? token_ : nullptr;
    // Uses the default nonce and clock, since the verifier recomputes the signature from the
    // header and needs no fixed values.
    OAuthSigner().sign(r, token);
    const auto verdict = verifyRFC5849(r, kConsumerSecret, token ? token->secret() : "");
    EXPECT_TRUE(verdict.valid) << c.url << "\n" << verdict.baseString;
  }
}

// Signs four variants with the same nonce and time, so that a difference between signatures can
// come only from what was signed. The body "a=1" counts under the exact form type; with a charset
// added to the type, or with bytes outside ASCII in the body, the signature equals that of a
// request without a body.
TEST_F(OAuthSignerTest, CoversAFormBodyOnlyUnderTheExactContentType) {
  auto plain = request("https://api.orvanta.com/x", "POST");
  plain.setValue("application/x-www-form-urlencoded", "Content-Type");
  plain.setHTTPBody(bytes("a=1"));
  fixed_.sign(plain, token_);

  // The copy already carries the Authorization header of the first signing, so this also relies on
  // signing to replace an existing value.
  auto withCharset = plain;
  withCharset.setValue("application/x-www-form-urlencoded; charset=utf-8", "Content-Type");
  fixed_.sign(withCharset, token_);
  auto noBody = request("https://api.orvanta.com/x", "POST");
  fixed_.sign(noBody, token_);
  auto nonASCII = plain;
  nonASCII.setHTTPBody(bytes("a=\xC3\xA9"));
  fixed_.sign(nonASCII, token_);

  const auto signature = [](const URLRequest& r) {
    return parseAuthorization(*r.value("Authorization"))->at("oauth_signature");
  };
  EXPECT_NE(signature(plain), signature(noBody));
  EXPECT_EQ(signature(withCharset), signature(noBody));
  EXPECT_EQ(signature(nonASCII), signature(noBody));
}

TEST_F(OAuthSignerTest, RealmIsCarriedButNotSigned) {
  auto a = request("https://api.orvanta.com/x");
  // Copied before signing, so both requests start without an Authorization header and differ just
  // in the realm passed to sign.
  auto b = a;
  fixed_.sign(a, token_);
  fixed_.sign(b, token_, "Photos");
  EXPECT_THAT(*b.value("Authorization"), ::testing::StartsWith("OAuth realm=\"Photos\", "));
  EXPECT_EQ(parseAuthorization(*a.value("Authorization"))->at("oauth_signature"),
            parseAuthorization(*b.value("Authorization"))->at("oauth_signature"));
}

// Goes through three reasons not to sign: a realm with a line break, no client credential, and a
// request without a URL. A failure must leave the request as it was and not throw.
TEST_F(OAuthSignerTest, LeavesTheRequestUnsignedWhenItCannot) {
  ScopedLogCapture log;
  auto r = request("https://api.orvanta.com/x");
  // The old value acts as a marker: if it is still there afterwards, the failed signing neither
  // replaced nor removed the header.
  r.setValue("OAuth old", "Authorization");

  fixed_.sign(r, token_, "bad\r\nX-Injected: 1");
  EXPECT_EQ(r.value("Authorization"), "OAuth old");
  EXPECT_TRUE(log.contains("realm"));

  setClientCredential(nullptr);
  fixed_.sign(r, token_);
  EXPECT_EQ(r.value("Authorization"), "OAuth old");
  EXPECT_TRUE(log.contains(
      "ERROR: URLRequest::sign failed: OrvantaSDK.clientCredential must be set before using the "
      "SDK"));

  // The credential is put back so that the missing URL is the one remaining reason for the next
  // signing to fail.
  setClientCredential(std::make_shared<OAuthCredential>(kConsumerKey, kConsumerSecret));
  URLRequest noURL;
  fixed_.sign(noURL, token_);
  EXPECT_FALSE(noURL.value("Authorization"));
  // Looks through the records of all the failures above: the messages may name the problem but
  // must not contain either secret.
  for (const auto& record : log.records()) {
    EXPECT_EQ(record.message.find(kConsumerSecret), std::string::npos);
    EXPECT_EQ(record.message.find(token_->secret()), std::string::npos);
  }
}

TEST_F(OAuthSignerTest, EachSigningDrawsAFreshNonce) {
  // The shape of an upper-case version 4 UUID: the third group begins with 4 and the fourth with
  // 8, 9, A or B.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> nonces;
  for (int i = 0; i < 50; ++i) {
    auto r = request("https://api.orvanta.com/x");
    OAuthSigner().sign(r, token_);
    const auto items = parseAuthorization(*r.value("Authorization"));
    ASSERT_TRUE(items);
    EXPECT_TRUE(std::regex_match(items->at("oauth_nonce"), uuid)) << items->at("oauth_nonce");
    nonces.insert(items->at("oauth_nonce"));
  }
  // The set drops duplicates, so a size of 50 after 50 signings means that no nonce came twice.
  EXPECT_EQ(nonces.size(), 50u);
}

TEST(HeaderField, NamesTheTwoFields) {
  EXPECT_EQ(headerFieldFromRawValue("Authorization"), HeaderField::authorization);
  EXPECT_EQ(headerFieldFromRawValue("Content-Type"), HeaderField::contentType);
  // The conversion from text is case-sensitive, although HTTP itself treats field names without
  // regard to case.
  EXPECT_EQ(headerFieldFromRawValue("content-type"), std::nullopt);

  URLRequest r(*URL::parse("https://h/x"));
  setValue(r, "text/plain", HeaderField::contentType);
  EXPECT_EQ(value(r, HeaderField::contentType), "text/plain");
  // Setting nothing removes the field, so the read below gives nothing and not an empty string.
  setValue(r, std::nullopt, HeaderField::contentType);
  EXPECT_EQ(value(r, HeaderField::contentType), std::nullopt);
}

}  // namespace
}  // namespace OrvantaSDK
