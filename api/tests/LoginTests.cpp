#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <string>
#include <vector>

#include "orvanta/api/TQNetworkingLogin.h"
#include "orvanta/api/tests/ApiTestSupport.h"

using namespace OrvantaAPI;
using namespace OrvantaAPITest;
using OrvantaTesting::Fault;

// Values are percent-decoded, so "a%2Fb%20c" becomes "a/b c", and the last of several equal names
// wins, so t1 then t2 gives t2. A missing or empty token or secret gives no credential. Neither
// does a broken escape such as "%zz" or bytes that are not UTF-8, even when a good oauth_token
// came earlier. Names are case-sensitive.
TEST(ParseStringForTokenTest, Table) {
  struct {
    const char* text;
    const char* key;  // nullptr: no credential
    const char* secret;
  } cases[] = {
      {"oauth_token=a%2Fb%20c&oauth_token_secret=s%3D1&oauth_callback_confirmed=true", "a/b c",
       "s=1"},
      {"oauth_token_secret=s&x=1&oauth_token=t", "t", "s"},
      {"oauth_token=t1&oauth_token_secret=s&oauth_token=t2", "t2", "s"},
      {"oauth_token=ab==&oauth_token_secret=c=d", "ab==", "c=d"},  // split at the first "=" only
      {"oauth_token=t", nullptr, nullptr},
      {"oauth_token=t&oauth_token_secret=", nullptr, nullptr},
      {"oauth_token=&oauth_token_secret=s", nullptr, nullptr},
      {"oauth_token&oauth_token_secret=s", nullptr, nullptr},
      {"oauth_token=%zz&oauth_token_secret=s", nullptr, nullptr},
      {"oauth_token=ok&oauth_token=%E2%28&oauth_token_secret=s", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"OAUTH_TOKEN=t&oauth_token_secret=s", nullptr, nullptr},
  };
  for (const auto& tc : cases) {
    auto credential = TQNetworkingLogin::parseStringForToken(tc.text);
    if (!tc.key) {
      EXPECT_FALSE(credential) << tc.text;
      continue;
    }
    ASSERT_TRUE(credential) << tc.text;
    EXPECT_EQ(credential->key(), tc.key) << tc.text;
    EXPECT_EQ(credential->secret(), tc.secret) << tc.text;
  }
}

namespace {

const std::string kOAuth = "/services/oauth/1.0a";

class LoginTest : public EmulatorTest {
 protected:
  TQLoginResponse login(const std::string& user, const std::string& password,
                        const std::optional<std::string>& mfa = {}) {
    auto out = std::make_shared<Collector<TQLoginResponse>>();
    auto manager = manager_;
    // On the heap and shared, because the callback may outlive this call if the wait runs out.
    auto onQueue = std::make_shared<bool>(false);
    TQNetworkingLogin::login(
        user, password, mfa,
        [out, manager, onQueue](const TQLoginResponse& r) {
          *onQueue = manager->isResponseQueueCurrent();
          // Comes after the flag is written, because adding the answer is what ends the wait, and
          // the flag is read after that.
          out->add(r);
        },
        manager_);
    EXPECT_TRUE(out->waitFor(1));
    EXPECT_TRUE(eventually([&] { return out->values().size() == 1; }));
    auto values = out->values();
    if (values.empty()) return {};
    EXPECT_EQ(values.size(), 1u);
    EXPECT_TRUE(*onQueue);
    return values.front();
  }

  // Cuts the common prefix, so "/services/oauth/1.0a/getAccessToken" is listed as
  // "/getAccessToken".
  std::vector<std::string> oauthPaths() const {
    std::vector<std::string> out;
    for (const auto& r : emulator_->requests()) {
      if (r.path.starts_with(kOAuth)) out.push_back(r.path.substr(kOAuth.size()));
    }
    return out;
  }

  void answerWith(const std::string& step, int status, std::string body) {
    emulator_->injectFault(kOAuth + step, Fault::withStatus(status, std::move(body)));
  }
};

// Checks that a failed login names the given domain and hands out no credentials, then returns its
// code. A missing error gives 0, which no test expects, so the caller's comparison fails too.
long loginCode(const TQLoginResponse& r, const char* domain) {
  EXPECT_TRUE(r.error);
  if (!r.error) return 0;
  EXPECT_EQ(r.error->domain, domain);
  EXPECT_FALSE(r.authenticatedCredentials);
  return r.error->code;
}

}  // namespace

TEST_F(LoginTest, PasswordLoginEndToEnd) {
  emulator_->addUser("alice", "correct horse");
  auto r = login("alice", "correct horse");
  ASSERT_FALSE(r.error) << r.error->debugDescription();
  ASSERT_TRUE(r.authenticatedCredentials);
  EXPECT_FALSE(r.authenticatedCredentials->key().empty());
  EXPECT_FALSE(r.authenticatedCredentials->secret().empty());
  EXPECT_EQ(oauthPaths(), (std::vector<std::string>{"/getRequestToken", "/authorizeWithPassword",
                                                    "/getAccessToken"}));
  for (const auto& rec : emulator_->requests()) {
    if (rec.path == kOAuth + "/authorizeWithPassword") {
      EXPECT_EQ(rec.body.find("OTPCode"), std::string::npos);
    }
  }
}

TEST_F(LoginTest, ARedirectNeverTakesThePasswordElsewhere) {
  emulator_->addUser("dave", "hunter2 secret");
  // A plain listener that must hear nothing.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the system picks a free one at bind, and getsockname reads it back for
  // the redirect target.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string plain =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/steal";
  const std::string otherHost = OrvantaSDK::OrvantaURLs::UPLOAD_URL() + "/steal";

  for (const auto& target : {plain, otherHost}) {
    emulator_->clearFaults();
    emulator_->clearRequests();
    // Status 307 keeps the method and body, so a client that followed it would send the password
    // again to the target.
    emulator_->injectFault(kOAuth + "/authorizeWithPassword", Fault::redirect(307, target));
    auto r = login("dave", "hunter2 secret");
    EXPECT_TRUE(r.error) << target;
    EXPECT_FALSE(r.authenticatedCredentials) << target;
    for (const auto& rec : emulator_->requests()) {
      EXPECT_EQ(rec.path.find("/steal"), std::string::npos) << target;
      // Only the authorisation step may carry the password.
      if (rec.path != kOAuth + "/authorizeWithPassword") {
        EXPECT_EQ(rec.body.find("hunter2"), std::string::npos) << target << " " << rec.path;
      }
    }
  }
  // The kernel queues connections even before accept is called, so an attempt made during the
  // logins would show up here. The socket does not block: EAGAIN means that the queue is empty and
  // not that accept failed for another reason.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
}

TEST_F(LoginTest, OneTimeCode) {
  emulator_->addUser("bob", "pw2", std::string("424242"));

  auto withoutCode = login("bob", "pw2");
  // A missing and a wrong one-time code both end with 2, the same code as a wrong password.
  EXPECT_EQ(loginCode(withoutCode, TQLoginErrorDomain), 2);
  EXPECT_TRUE(withoutCode.json);  // the service's answer, for the caller to read

  auto wrongCode = login("bob", "pw2", std::string("000000"));
  EXPECT_EQ(loginCode(wrongCode, TQLoginErrorDomain), 2);

  auto withCode = login("bob", "pw2", std::string("424242"));
  ASSERT_FALSE(withCode.error) << withCode.error->debugDescription();
  EXPECT_TRUE(withCode.authenticatedCredentials);
}

TEST_F(LoginTest, WrongPasswordIsRefusedAtAuthorisation) {
  emulator_->addUser("carol", "right");
  auto r = login("carol", "wrong");
  EXPECT_EQ(loginCode(r, TQLoginErrorDomain), 2);
  // The login stopped after the second step, so no access token was asked for.
  EXPECT_EQ(oauthPaths().size(), 2u);
}

TEST_F(LoginTest, EachUnusableAnswerEndsWithItsCode) {
  emulator_->addUser("dave", "pw");
  // The json column tells whether the response carries parsed JSON: objects do, while the array
  // and the form text do not.
  struct {
    const char* step;
    std::string body;
    long code;
    bool json;
  } cases[] = {
      {"/getRequestToken", "oauth_token=only", 1, false},
      {"/getRequestToken", "oauth_token=t&oauth_token_secret=", 1, false},
      {"/authorizeWithPassword", R"({"verifier":5})", 2, true},
      {"/authorizeWithPassword", R"(["verifier"])", 2, false},
      {"/getAccessToken", "oauth_token=&oauth_token_secret=s", 3, false},
      {"/getAccessToken", R"({"Code":401})", 3, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.step) + " " + tc.body);
    emulator_->clearFaults();
    // Status 200 leaves the body as the only reason to fail. The other steps answer normally, so
    // the login gets as far as the one under test.
    answerWith(tc.step, 200, tc.body);
    auto r = login("dave", "pw");
    EXPECT_EQ(loginCode(r, TQLoginErrorDomain), tc.code);
    EXPECT_EQ(r.json.has_value(), tc.json);
  }
}

TEST_F(LoginTest, TransportFailureInTheLastStepCarriesTheRequestError) {
  emulator_->addUser("erin", "pw");
  Fault drop;
  drop.kind = Fault::Kind::Drop;
  drop.dropAfter = 0;
  emulator_->injectFault(kOAuth + "/getAccessToken", drop);
  auto r = login("erin", "pw");
  // A dropped connection keeps the request's own domain and code, unlike an unusable body in the
  // same step, which gives 3 in the login domain.
  EXPECT_EQ(loginCode(r, TQAPIErrorDomain), 5);
  EXPECT_FALSE(r.json);
}

TEST_F(LoginTest, WithoutClientCredentialTheFirstStepIsANilRequest) {
  OrvantaSDK::setClientCredential(nullptr);
  auto r = login("alice", "pw");
  // This 2 belongs to the request domain and is not the authorisation failure with the same
  // number, so the domain has to be compared as well.
  EXPECT_EQ(loginCode(r, TQAPIErrorDomain), 2);
  EXPECT_TRUE(oauthPaths().empty());
}
