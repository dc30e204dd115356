/*
 * Signs requests with the test-side signer and passes them to OAuthVerifier, expecting matching
 * pairs to be accepted and each kind of mismatch to be refused under its own problem name.
 * request() builds a common request and sign() its header; a test then changes one of them. The
 * fixture gives each test a new verifier, so nonces used in one test do not affect another, but
 * within a test they do.
 */
#include "orvanta/testing/OAuthVerifier.h"

#include <gtest/gtest.h>

#include "EmulatorTestSupport.h"

namespace OrvantaTesting {
namespace {

using TestSupport::Credential;
using TestSupport::Signature;

// Both secrets hold characters that percent-encoding changes, so a signing key built from the raw
// secrets would give a different signature.
const Credential kConsumer{"ConsumerKey0123456789abcdefABCDEF", "consumer+secret/with=odd~chars"};
const Credential kToken{"TokenKey", "token/secret+1="};

TEST(PercentEncoding, KeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {{"abc", "abc"},
               {"a b&c=d/\xC3\xA9", "a%20b%26c%3Dd%2F%C3%A9"},
               {"-._~", "-._~"},
               {"+%*", "%2B%25%2A"}};
  // Each case runs both ways, so decoding must restore exactly what encoding took.
  for (const auto& c : cases) {
    EXPECT_EQ(percentEncode(c.in), c.out);
    EXPECT_EQ(percentDecode(c.out), c.in);
  }
  EXPECT_EQ(percentDecode("a+b%2"), "a+b%2");  // '+' and a cut escape stay
}

class VerifierTest : public ::testing::Test {
 protected:
  OAuthVerifier verifier{kConsumer.key, kConsumer.secret, std::chrono::seconds(300)};
  // Knows a single token; an empty optional marks a token as unknown.
  OAuthVerifier::TokenSecretLookup lookup =
      [](const std::string& key) -> std::optional<std::string> {
    if (key == kToken.key) return kToken.secret;
    return std::nullopt;
  };

  SignedRequest request(std::string body = "x=1&y=%20z") {
    // "a" and "a-b" sort by whole encoded text: "a-b=..." before "a=...".
    return {"POST", "https://api.orvanta.com/api/v2/node/abc!children", "a=1&a-b=2&c=%2B",
            "application/x-www-form-urlencoded", std::move(body)};
  }
  std::string sign(const SignedRequest& r, const Credential& token = kToken,
                   const Signature& s = {}) {
    // Only a form body takes part in the signature. Other content types are signed as if the body
    // were empty.
    std::string form = r.contentType == "application/x-www-form-urlencoded" ? r.body : "";
    return TestSupport::authorization(r.method, r.baseURL, r.query, form, kConsumer, token, s);
  }
};

TEST_F(VerifierTest, AcceptsAnIndependentSignatureOnce) {
  auto r = request();
  std::string header = sign(r);
  auto first = verifier.verify(r, header, lookup);
  EXPECT_TRUE(first.ok) << first.problem;
  EXPECT_EQ(first.token, kToken.key);
  // Nothing differs from the accepted call, so only the remembered nonce can cause the refusal.
  EXPECT_EQ(verifier.verify(r, header, lookup).problem, "nonce_used");
}

TEST_F(VerifierTest, RefusesWhatTheSignatureDoesNotCover) {
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  struct Case {
    const char* what;
    // The first four cases all sign with the default nonce, yet none expects "nonce_used": a
    // refused request must not be reported as a reused nonce the next time.
    std::function<std::pair<SignedRequest, std::string>()> make;
    const char* problem;
  } cases[] = {
      {"form body changed",
       [&] {
         return std::pair{request("x=2&y=%20z"), sign(request())};
       },
       "signature_invalid"},
      {"query changed",
       [&] {
         auto r = request();
         std::string h = sign(r);
         r.query = "a=1&a-b=3&c=%2B";
         return std::pair{r, h};
       },
       "signature_invalid"},
      {"wrong token secret",
       [&] {
         // The token key is known, so the lookup succeeds and only the signing key differs.
         return std::pair{request(), sign(request(), {kToken.key, "other"})};
       },
       "signature_invalid"},
      {"unknown token",
       [&] {
         return std::pair{request(), sign(request(), {"Nope", "x"})};
       },
       "token_rejected"},
      {"stale time stamp",
       [&] {
         // 1000 seconds back is refused by a verifier built with 300. The signature itself is
         // correct, so the time stamp is the only reason.
         return std::pair{request(), sign(request(), kToken, {"N-1", now - 1000})};
       },
       "timestamp_refused"},
      {"not an OAuth header",
       [&] {
         return std::pair{request(), std::string("Basic abc")};
       },
       "parameter_absent"},
  };
  for (auto& c : cases) {
    auto [r, header] = c.make();
    EXPECT_EQ(verifier.verify(r, header, lookup).problem, c.problem) << c.what;
  }
}

// An empty "&"-piece is a parameter of an empty name and value, in the query
// and in a form body alike, and the signature covers it.
TEST_F(VerifierTest, EmptyPiecesAreSignedParameters) {
  struct Case {
    const char* query;
    const char* body;
  } cases[] = {{"a=1&&b=2", "x=1"}, {"a=1&", "x=1"}, {"&", ""}, {"a=1", "x=1&&y=2&"}};
  // Numbers the nonces, because every case needs one accepted request from the same verifier.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.body);
    SignedRequest r = request(c.body);
    r.query = c.query;
    auto outcome = verifier.verify(r, sign(r, kToken, {"N-EMPTY-" + std::to_string(++n)}), lookup);
    EXPECT_TRUE(outcome.ok) << outcome.problem;

    SignedRequest withoutEmpties = r;
    // Parsing and encoding again drops the empty pieces: "a=1&&b=2" becomes "a=1&b=2", and "&"
    // becomes an empty query. A signature over the shorter list must not fit the request as sent,
    // which shows that the empty pairs count.
    withoutEmpties.query = formEncode(parseFormPairs(r.query));
    withoutEmpties.body = formEncode(parseFormPairs(r.body));
    EXPECT_EQ(verifier.verify(r, sign(withoutEmpties), lookup).problem, "signature_invalid");
  }
}

TEST_F(VerifierTest, JSONBodyAndEmptyTokenFollowTheSigningRules) {
  // A JSON body is not covered; a token-less signature uses an empty token secret.
  SignedRequest r{"POST", "https://api.orvanta.com/services/oauth/1.0a/getRequestToken", "",
                  "application/json", "{\"a\":1}"};
  // Empty credentials still send an oauth_token parameter, with no value, and the signing key ends
  // in "&".
  std::string header = sign(r, {"", ""});
  // Changed after signing on purpose: the request must still verify, because the signer and the
  // verifier both leave a JSON body out.
  r.body = "{\"a\":2}";
  auto outcome = verifier.verify(r, header, lookup);
  EXPECT_TRUE(outcome.ok) << outcome.problem;
  EXPECT_TRUE(outcome.token.empty());
}

}  // namespace
}  // namespace OrvantaTesting
