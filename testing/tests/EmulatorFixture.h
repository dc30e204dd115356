/*
 * Gives emulator tests a server and client of their own, with helpers that build requests and take
 * answers apart. SetUp adds the user before the test body runs. Signed requests pass through
 * `call`, which appends the OAuth header and hands over to the client; getSigned, createAlbum and
 * upload fill in its arguments and use a token for alice. login instead earns a token step by
 * step, feeding values from each answer into the next request.
 */
#pragma once

// A running emulator with the user "alice", a client routed to it, and the
// service calls the tests share (signed requests, the three-step login, album
// creation, an upload).

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <optional>
#include <string>

#include "EmulatorTestSupport.h"
#include "orvanta/testing/Emulator.h"

namespace OrvantaTesting::TestSupport {

using OrvantaPlatform::Value;

// Follows the keys one level at a time and returns a shared null value once one is missing, so
// callers need no tests between steps. The result may refer into `v`; with a temporary such as
// r.json() it must be used within the same expression.
inline const Value& at(const Value& v, std::initializer_list<const char*> path) {
  static const Value kNull;
  const Value* current = &v;
  for (const char* key : path) {
    current = current->get(key);
    if (!current) return kNull;
  }
  return *current;
}

// A missing value and one that is not text both become "", so the result cannot tell them from an
// empty string. It is a copy and may outlive `v`.
inline std::string text(const Value& v, std::initializer_list<const char*> path) {
  const std::string* s = at(v, path).asString();
  return s ? *s : std::string();
}

inline std::string md5Of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  // Room for two digits and the terminating zero. %02x keeps a leading zero, so byte 10 becomes
  // "0a" and the 16-byte digest gives 32 characters.
  char hex[3];
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// When the password step yields no verifier, only `authorize` is filled in.
struct LoginResult {
  Reply authorize;  // the answer of the password step
  std::optional<Credential> token;
  std::string rawAccessAnswer;
};

class EmulatorFixture : public ::testing::Test {
 protected:
  explicit EmulatorFixture(EmulatorOptions options = {})
      : emulator(std::move(options)), client(emulator) {}

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with an
    // emulator that did not start.
    ASSERT_TRUE(emulator.ok()) << emulator.startError();
    emulator.addUser("alice", "pw1");
  }

  Credential consumer() const { return {emulator.consumerKey(), emulator.consumerSecret()}; }
  // Gets a token straight from the emulator, without the login steps.
  Credential aliceToken() {
    auto [key, secret] = emulator.issueAccessToken("alice");
    return {key, secret};
  }

  // Static and atomic, so nonces stay distinct across fixtures and threads in one process:
  // NONCE-1, NONCE-2 and so on.
  static std::string nextNonce() {
    static std::atomic<int> counter{0};
    return "NONCE-" + std::to_string(++counter);
  }

  // A signed request; `base` is the full URL without its query. The
  // Authorization header comes last, as the service's clients send it.
  Reply call(const std::string& method, const std::string& base, const std::string& query,
             const Credential& token, Headers headers = {}, const std::string& body = {},
             bool formBody = false) {
    // OAuth 1.0 signs the fields of a form body, so only a body marked as a form is passed in;
    // JSON and image bytes stay out of the signature.
    headers.emplace_back("Authorization", authorization(method, base, query, formBody ? body : "",
                                                        consumer(), token, {nextNonce()}));
    return client.send(method, base + (query.empty() ? "" : "?" + query), headers, body);
  }

  Reply getSigned(const std::string& path, const std::string& query = {}) {
    return call("GET", emulator.apiBaseURL() + path, query, aliceToken(),
                {{"Accept", "application/json"}});
  }

  LoginResult login(const std::string& user, const std::string& password,
                    std::optional<std::string> code) {
    LoginResult result;
    const std::string oauth = emulator.apiBaseURL() + "/services/oauth/1.0a/";
    const std::string apiKey = emulator.consumerKey();
    // No token exists yet, hence the empty credential. The last argument marks the body as a form,
    // so oauth_callback is signed.
    Reply requestToken = call("POST", oauth + "getRequestToken", "APIKey=" + apiKey, {"", ""},
                              {{"Content-Type", "application/x-www-form-urlencoded"},
                               {"Accept", "application/x-www-form-urlencoded"},
                               {"APIKey", apiKey}},
                              "oauth_callback=oob", true);
    EXPECT_EQ(requestToken.status, 200) << requestToken.body;
    Credential request;
    for (auto& [k, v] : rawPairs(requestToken.body)) {
      if (k == "oauth_token") request.key = unescape(v);
      if (k == "oauth_token_secret") request.secret = unescape(v);
    }
    // Each variable part is escaped, so a password such as a&b does not split into two fields.
    std::string form = "Password=" + rfc3986(password) + "&Email=" + rfc3986(user) +
                       "&Access=Full&Permissions=Modify&oauth_token=" + rfc3986(request.key);
    if (code) form += "&OTPCode=" + rfc3986(*code);
    result.authorize = client.send("POST", oauth + "authorizeWithPassword?APIKey=" + apiKey,
                                   {{"Content-Type", "application/x-www-form-urlencoded"},
                                    {"Accept", "application/json"},
                                    {"APIKey", apiKey}},
                                   form);
    std::string verifier = text(result.authorize.json(), {"verifier"});
    // Without a verifier there is nothing to exchange; the caller can examine `authorize` to see
    // why.
    if (verifier.empty()) return result;
    // Signed with the request token and its secret. The verifier travels in the query, which is
    // signed as well.
    Reply access = call("POST", oauth + "getAccessToken", "oauth_verifier=" + rfc3986(verifier),
                        request, {{"Accept", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(access.status, 200) << access.body;
    result.rawAccessAnswer = access.body;
    Credential token;
    for (auto& [k, v] : rawPairs(access.body)) {
      if (k == "oauth_token") token.key = unescape(v);
      if (k == "oauth_token_secret") token.secret = unescape(v);
    }
    // An answer without a key leaves the optional unset, so callers never receive a token with an
    // empty key.
    if (!token.key.empty()) result.token = token;
    return result;
  }

  static std::string albumBody(const std::string& name, const std::string& urlName) {
    return Value(OrvantaPlatform::Map{{"Name", name},
                                      {"Type", "Album"},
                                      {"Privacy", "Private"},
                                      {"SecurityType", "None"},
                                      {"Description", ""},
                                      {"AutoRename", false},
                                      {"UrlName", urlName}})
        .toJSON();
  }

  Reply createAlbum(const std::string& name, const std::string& urlName) {
    return call("POST", emulator.apiBaseURL() + emulator.rootNodeUri("alice") + "!children", "",
                aliceToken(),
                {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                albumBody(name, urlName));
  }

  static Headers uploadHeaders(const std::string& fileName, const std::string& destinationHeader,
                               const std::string& destination) {
    Headers headers = {{"X-Orva-FileName", fileName},
                       {"X-Orva-Version", "v2"},
                       {"X-Orva-ResponseType", "JSON"},
                       {"X-Orva-Uploader", "Tests/1.0"},
                       {"User-Agent", "Tests/1.0"}};
    // An empty header name leaves the destination out, so a request without one can be built too.
    if (!destinationHeader.empty()) headers.emplace_back(destinationHeader, destination);
    return headers;
  }

  Reply upload(const std::string& fileName, const std::string& nodeUri, const std::string& bytes) {
    // The name is escaped only in the path: a b.jpg becomes a%20b.jpg there, while the
    // X-Orva-FileName header carries it as given.
    return call("PUT", emulator.uploadBaseURL() + "/" + rfc3986(fileName), "", aliceToken(),
                uploadHeaders(fileName, "X-Orva-NodeUri", nodeUri), bytes);
  }

  // Has to stay declared before `client`, which is constructed from it; members are initialised in
  // this order and destroyed in reverse.
  Emulator emulator;
  Client client;
};

}  // namespace OrvantaTesting::TestSupport
