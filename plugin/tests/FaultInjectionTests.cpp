// ambrel-host as a child process against an emulator that misbehaves on
// purpose: server errors, malformed and truncated answers, dropped
// connections, stalls, refused tokens and an untrusted certificate. Each run
// must end within its bound with a clear message, report nothing as done that
// did not happen, leave the stored sign-in as it was, and not crash.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/platform/net/URLSession.h"
#include "orvanta/platform/storage/Keychain.h"
#include "orvanta/plugin/tests/HostHome.h"
#include "orvanta/plugin/tests/HostProcess.h"
#include "orvanta/plugin/tests/PluginTestSupport.h"

namespace {

using namespace std::chrono_literals;
using OrvantaAmbrelPluginTest::EnvironmentChanges;
using OrvantaAmbrelPluginTest::TempDir;
using HostRun = OrvantaAmbrelPluginTest::HostProcessRun;
using OrvantaTesting::Fault;
namespace fs = std::filesystem;

constexpr const char* kRequestTokenPath = "/services/oauth/1.0a/getRequestToken";
constexpr const char* kAuthorizePath = "/services/oauth/1.0a/authorizeWithPassword";
constexpr const char* kAccessTokenPath = "/services/oauth/1.0a/getAccessToken";

class FaultInjectionTest : public ::testing::Test {
 protected:
  // Every injected wait of the emulator ends within this.
  static constexpr auto kMaxStall = 2s;
  // The host's own bounds: the sign-in button waits 60 s.
  static constexpr auto kSignInBound = 60s;

  static OrvantaTesting::EmulatorOptions emulatorOptions() {
    OrvantaTesting::EmulatorOptions options;
    options.maxWait = kMaxStall;
    return options;
  }

  void SetUp() override {
    ASSERT_TRUE(emulator_.route());
    emulator_.addUser("alice", "secret1");
  }

  HostRun run(const std::vector<std::string>& args, const std::string& input = "",
              std::chrono::milliseconds deadline = 90s) {
    return OrvantaAmbrelPluginTest::runHostProcess(AMBREL_HOST_BINARY, args, input, environment_,
                                                   deadline);
  }

  // The same, with every write to a file failing as on a full disk.
  HostRun runOnAFullDisk(const std::vector<std::string>& args) {
    std::vector<std::string> shell = {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"",
                                      AMBREL_HOST_BINARY};
    shell.insert(shell.end(), args.begin(), args.end());
    return OrvantaAmbrelPluginTest::runHostProcess("/bin/sh", shell, "", environment_, 90s);
  }

  HostRun signIn() {
    return run({"login", "--username", "alice", "--password-stdin"}, "secret1\n");
  }

  // What the host keeps between runs: the token item of its keychain and the
  // user name in its defaults.
  struct Stored {
    std::optional<OrvantaPlatform::Data> token;
    std::optional<std::string> username;
    bool operator==(const Stored&) const = default;
  };

  Stored stored() const { return {home_.tokenItem(), home_.username()}; }

  // Whatever the fault, the host ends on its own, by exiting, without a
  // sanitizer report, and without showing the password.
  static void expectCleanEnd(const HostRun& r) {
    EXPECT_FALSE(r.timedOut) << r;
    EXPECT_EQ(r.signal, 0) << r;
    EXPECT_FALSE(r.says("Sanitizer")) << r;
    EXPECT_FALSE(r.says("runtime error:")) << r;
    EXPECT_FALSE(r.says("secret1")) << r;
  }

  // The sample photos, copied to a folder of the test's own.
  std::vector<std::string> photos() const {
    const fs::path source =
        fs::path(__FILE__).parent_path().parent_path().parent_path() / "testing/fixtures/photos";
    const fs::path target = dir_.path() / "photos";
    fs::create_directories(target);
    std::vector<std::string> paths;
    for (const char* name : {"city at night.jpg", "forest.jpg", "lake.jpg"}) {
      fs::copy_file(source / name, target / name, fs::copy_options::overwrite_existing);
      paths.push_back((target / name).string());
    }
    return paths;
  }

  HostRun publish(const std::vector<std::string>& files) {
    std::vector<std::string> args = {"publish"};
    args.insert(args.end(), files.begin(), files.end());
    return run(args);
  }

  // What a publish claimed must have arrived since the emulator held
  // uploadsBefore files: the highest count the progress reached and every
  // file named as completed.
  void expectNothingClaimedThatDidNotArrive(const HostRun& r, std::size_t uploadsBefore) {
    std::vector<std::string> arrived;
    const auto uploads = emulator_.uploads();
    for (std::size_t i = uploadsBefore; i < uploads.size(); ++i)
      arrived.push_back(uploads[i].fileName);
    unsigned long reported = 0;
    static const std::regex progress(R"(\] (\d+)/\d+ )");
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), progress), end; it != end; ++it)
      reported = std::max(reported, std::stoul((*it)[1].str()));
    EXPECT_LE(reported, arrived.size()) << r;
    static const std::regex completed(R"(Upload (.+) completed: )");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), completed), end; it != end; ++it)
      EXPECT_NE(std::find(arrived.begin(), arrived.end(), (*it)[1].str()), arrived.end())
          << (*it)[1].str() << " was reported but did not arrive\n"
          << r;
  }

  // A publish that failed: it ended within its bound, exited 1, said so, and
  // claimed nothing that did not arrive.
  void expectFailedPublish(const HostRun& r, std::size_t uploadsBefore) {
    expectCleanEnd(r);
    EXPECT_LT(r.elapsed, 30s) << r;
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_TRUE(r.says("not published to Orvanta")) << r;
    EXPECT_FALSE(r.says("Publishing to Orvanta complete!")) << r;
    expectNothingClaimedThatDidNotArrive(r, uploadsBefore);
  }

  TempDir dir_;
  OrvantaAmbrelPluginTest::HostHome home_{dir_.path()};
  OrvantaTesting::RoutedEmulator emulator_{emulatorOptions()};
  EnvironmentChanges environment_ = home_.environment();
};

// A 200 whose body is one byte more than a session keeps of an answer.
Fault oversizedAnswer() {
  return Fault::withStatus(
      200, std::string(OrvantaPlatform::URLSession::kMaxBufferedAnswerBytes + 1, ' '));
}

// ---------------------------------------------------------------- sign-in

TEST_F(FaultInjectionTest, FailedSignInsEndPromptlyAndStoreNothing) {
  struct Case {
    const char* name;
    const char* path;
    Fault fault;
  };
  const Case cases[] = {
      {"500 for the request token", kRequestTokenPath, Fault::withStatus(500)},
      {"503 for the password step", kAuthorizePath, Fault::withStatus(503)},
      {"502 for the access token", kAccessTokenPath, Fault::withStatus(502)},
      {"malformed JSON envelope", kAuthorizePath, Fault::ofKind(Fault::Kind::MalformedJSON)},
      {"truncated JSON with a matching length", kAuthorizePath,
       Fault::withStatus(200, "{\"verifier\":\"12")},
      {"verifier of the wrong type", kAuthorizePath,
       Fault::withStatus(200, "{\"verifier\":123456}")},
      {"answer cut off mid-body", kAuthorizePath, Fault::ofKind(Fault::Kind::Drop)},
      {"connection dropped mid-request", kAuthorizePath, Fault::ofKind(Fault::Kind::DropRequest)},
      {"form answer without a token", kRequestTokenPath,
       Fault::withStatus(200, "oauth_callback_confirmed=true")},
      {"expired request token", kAccessTokenPath,
       Fault::withStatus(401, "oauth_problem=token_expired")},
      {"a 307 of the password step to plain http", kAuthorizePath,
       Fault::redirect(307, "http://127.0.0.1:1/steal")},
      {"a 307 of the password step to another host", kAuthorizePath,
       Fault::redirect(307, "https://upload." + emulator_.domain() + "/steal")},
      {"an answer past the session's bound", kAuthorizePath, oversizedAnswer()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_.clearFaults();
    // Until cleared: a transport's own retry meets the fault again.
    emulator_.injectFault(c.path, c.fault);

    const HostRun r = signIn();
    expectCleanEnd(r);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_TRUE(r.says("Login failed.")) << r;
    // Each fault answers at once: waiting out the sign-in bound would be a hang.
    EXPECT_LT(r.elapsed, 20s) << r;
    EXPECT_EQ(stored(), Stored{});
    EXPECT_EQ(emulator_.countRequests("/steal"), 0u);
    if (r.status == 0) run({"logout"});
  }
  // The emulator saw no fault of its own making, and a clean attempt works.
  emulator_.clearFaults();
  const HostRun after = signIn();
  expectCleanEnd(after);
  EXPECT_EQ(after.status, 0) << after;
  EXPECT_EQ(stored().username, "alice");
}

TEST_F(FaultInjectionTest, StalledSignInStepsAreWaitedFor) {
  for (const char* path : {kRequestTokenPath, kAuthorizePath}) {
    SCOPED_TRACE(path);
    emulator_.clearFaults();
    emulator_.injectFault(path, Fault::delayed(kMaxStall).once());

    const HostRun r = signIn();
    expectCleanEnd(r);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_GE(r.elapsed, kMaxStall);
    EXPECT_LT(r.elapsed, kSignInBound);
    EXPECT_EQ(stored().username, "alice");
    ASSERT_EQ(run({"logout"}).status, 0);
  }
}

// The service handed out the token; only the user fetch after it fails.
TEST_F(FaultInjectionTest, AFailedUserFetchAfterTheSignInKeepsTheToken) {
  emulator_.injectFault("/api/v2!authuser", Fault::withStatus(500).exact());
  const HostRun r = signIn();
  expectCleanEnd(r);
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_TRUE(r.says("Login failed.")) << r;
  EXPECT_TRUE(stored().token);
  EXPECT_EQ(stored().username, "alice");
}

TEST_F(FaultInjectionTest, SignOutOnAFullDiskFailsAndKeepsTheSignIn) {
  ASSERT_EQ(signIn().status, 0);
  const Stored before = stored();
  const HostRun r = runOnAFullDisk({"logout"});
  expectCleanEnd(r);
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_TRUE(r.says("Log out failed.")) << r;
  EXPECT_TRUE(r.says("still signed in")) << r;
  EXPECT_TRUE(r.says("Make room on the disk")) << r;
  EXPECT_FALSE(r.says("[Login]")) << r;
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(run({"status"}).says("[Log Out]"));

  const HostRun again = run({"logout"});
  EXPECT_EQ(again.status, 0) << again;
  EXPECT_EQ(stored(), Stored{});
}

TEST_F(FaultInjectionTest, ADamagedKeychainFileIsNamedBeforeTheSignIn) {
  const fs::path folder = home_.keychainFolder();
  const fs::path file = folder / "items.plist";
  fs::create_directories(folder);
  for (const char* content : {"not a property list", "<?xml version=\"1.0\"?><plist"}) {
    SCOPED_TRACE(content);
    std::ofstream(file) << content;
    emulator_.clearRequests();
    const HostRun r = signIn();
    expectCleanEnd(r);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_TRUE(r.says("The keychain file " + file.string() + " is damaged")) << r;
    EXPECT_FALSE(r.says("Login failed.")) << r;
    EXPECT_EQ(emulator_.countRequests("/services/oauth"), 0u);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  }
  // A sound keychain takes the sign-in, and the check left nothing in it.
  fs::remove(file);
  ASSERT_EQ(signIn().status, 0);
  auto all = OrvantaPlatform::Keychain::makeFile(folder)->copyMatching(
      OrvantaPlatform::KeychainQuery{}, OrvantaPlatform::KeychainMatchLimit::All);
  ASSERT_EQ(all.items.size(), 1u);
  EXPECT_EQ(all.items[0].account, "orvantaLogin");
}

TEST_F(FaultInjectionTest, AnUntrustedCertificateIsRefused) {
  // Unset, the emulator's CA is not trusted; a file that is not one (read
  // whole, it would never end) or is missing is refused as a setting.
  const std::optional<std::string> caFiles[] = {std::nullopt, "/dev/zero",
                                                (dir_.path() / "absent.pem").string()};
  for (const auto& caFile : caFiles) {
    SCOPED_TRACE(caFile.value_or("unset"));
    environment_["ORVANTA_CA_FILE"] = caFile;
    const HostRun r = signIn();
    expectCleanEnd(r);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_TRUE(r.says("Login failed.")) << r;
    EXPECT_LT(r.elapsed, 20s) << r;
    // The handshake failed before any request was read.
    EXPECT_EQ(emulator_.countRequests("/services/oauth"), 0u);
    EXPECT_EQ(stored(), Stored{});
    // A setting that cannot be used is named, with its file, on the terminal.
    if (caFile) {
      EXPECT_TRUE(r.says("ORVANTA_CA_FILE")) << r;
      EXPECT_TRUE(r.says(*caFile)) << r;
    }
  }
}

// The host ends right after unloading the plug-in; the collector's answer to
// the last send must be heard before that, or the next run sends it again.
TEST_F(FaultInjectionTest, UsageEventsReachASlowCollectorInTheirRunAndOnce) {
  emulator_.injectFault("/com.snowplowanalytics.snowplow/",
                        Fault::delayed(600ms).on(emulator_.analyticsHost()));
  auto actions = [&] {
    std::multiset<std::string> seen;
    for (const auto& e : emulator_.analyticsEvents())
      seen.insert(e.getString("se_ca").value_or("") + " " + e.getString("se_ac").value_or(""));
    return seen;
  };

  ASSERT_EQ(signIn().status, 0);
  EXPECT_EQ(actions(), (std::multiset<std::string>{"Login Complete", "Login Start"}));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(run({"status"}).status, 0);

  std::map<std::string, int> sent;
  for (const auto& e : emulator_.analyticsEvents()) ++sent[e.getString("eid").value_or("")];
  EXPECT_EQ(sent.size(), 2u);
  for (const auto& [id, times] : sent) EXPECT_EQ(times, 1) << id;
}

// ---------------------------------------------------------------- publish

TEST_F(FaultInjectionTest, FailedUploadsAreReportedAndNotClaimed) {
  const HostRun login = signIn();
  ASSERT_EQ(login.status, 0) << login;
  const Stored before = stored();
  ASSERT_TRUE(before.token);
  const auto files = photos();
  const std::string upload = "upload." + emulator_.domain();
  const std::string api = "api." + emulator_.domain();
  const std::string root = emulator_.rootNodeUri("alice");

  struct Case {
    const char* name;
    std::string path;
    Fault fault;
    std::size_t failing;       // files that cannot arrive
    std::size_t notPublished;  // files the host is told did not make it
  };
  const Case cases[] = {
      {"500 for every upload", "/", Fault::withStatus(500).on(upload), 3, 3},
      {"503 for the album's creation", root + "!children", Fault::withStatus(503).on(api, "POST"),
       3, 3},
      {"malformed JSON for every upload", "/", Fault::ofKind(Fault::Kind::MalformedJSON).on(upload),
       3, 3},
      {"truncated JSON for every upload", "/",
       Fault::withStatus(200, "{\"stat\":\"ok\",\"Image\":{\"ImageUri\":\"/api/v2/ima").on(upload),
       3, 3},
      {"a failure verdict in a 200", "/",
       Fault::withStatus(200, "{\"stat\":\"fail\",\"code\":5,\"message\":\"Invalid version\"}")
           .on(upload),
       3, 3},
      {"malformed JSON for the album's fetch", "/api/v2/node/",
       Fault::ofKind(Fault::Kind::MalformedJSON).on(api, "GET"), 3, 3},
      {"connection dropped mid-upload", "/", Fault::ofKind(Fault::Kind::DropRequest).on(upload), 3,
       3},
      {"upload answer cut off", "/", Fault::ofKind(Fault::Kind::Drop).on(upload), 0, 3},
      {"401 for the upload's signature", "/", Fault::withStatus(401).on(upload), 3, 3},
      {"one file of three refused", "/forest.jpg", Fault::withStatus(500).on(upload), 1, 1},
      {"a 307 of every upload to plain http", "/",
       Fault::redirect(307, "http://127.0.0.1:1/steal").on(upload), 3, 3},
      {"a 307 of every upload to another host", "/",
       Fault::redirect(307, "https://api." + emulator_.domain() + "/steal").on(upload), 3, 3},
      {"an upload answer past the session's bound", "/", oversizedAnswer().on(upload), 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_.clearFaults();
    emulator_.injectFault(c.path, c.fault);
    const std::size_t uploadsBefore = emulator_.uploads().size();

    const HostRun r = publish(files);
    const std::size_t arrived = emulator_.uploads().size() - uploadsBefore;
    EXPECT_LE(arrived, files.size() - c.failing);
    // and every file not reported missing is there.
    EXPECT_GE(arrived, files.size() - c.notPublished);
    // Whatever arrived, a file whose answer was lost or refused is not
    // counted: the call fails and names how many did not make it.
    expectFailedPublish(r, uploadsBefore);
    EXPECT_TRUE(r.says(std::to_string(c.notPublished) + " of 3 files")) << r;
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(emulator_.countRequests("/steal"), 0u);
  }

  // Nothing of the faults lingers: the next publish delivers every file.
  emulator_.clearFaults();
  const HostRun clean = publish(files);
  expectCleanEnd(clean);
  EXPECT_EQ(clean.status, 0) << clean;
  EXPECT_TRUE(clean.says("Publishing to Orvanta complete!")) << clean;
  EXPECT_EQ(stored(), before);
}

TEST_F(FaultInjectionTest, SlowAnswersAreWaitedFor) {
  ASSERT_EQ(signIn().status, 0);
  const Stored before = stored();
  const auto files = photos();
  const std::string upload = "upload." + emulator_.domain();
  const std::string api = "api." + emulator_.domain();

  Fault trickle = Fault::ofKind(Fault::Kind::Trickle);
  trickle.delay = 50ms;
  trickle.chunkSize = 64;
  struct Case {
    const char* name;
    std::string path;
    Fault fault;
  };
  const Case cases[] = {
      {"a stalled upload", "/", Fault::delayed(kMaxStall).on(upload)},
      {"a stalled album creation", emulator_.rootNodeUri("alice") + "!children",
       Fault::delayed(kMaxStall).on(api, "POST")},
      {"an upload answer trickling in", "/", trickle.on(upload)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_.clearFaults();
    Fault fault = c.fault;
    fault.times = 1;
    emulator_.injectFault(c.path, fault);
    const std::size_t uploadsBefore = emulator_.uploads().size();

    const HostRun r = publish(files);
    expectCleanEnd(r);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(r.says("Publishing to Orvanta complete!")) << r;
    EXPECT_EQ(emulator_.uploads().size() - uploadsBefore, files.size());
    EXPECT_LT(r.elapsed, 60s) << r;
    expectNothingClaimedThatDidNotArrive(r, uploadsBefore);
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(FaultInjectionTest, ARevokedTokenFailsThePublishAndKeepsTheSignIn) {
  ASSERT_EQ(signIn().status, 0);
  const Stored before = stored();
  emulator_.revokeTokens("alice");

  // The start-up fetch of the user is refused; the page still shows the
  // stored sign-in, as nothing tells the plug-in to forget it.
  const HostRun status = run({"status"});
  expectCleanEnd(status);
  EXPECT_EQ(status.status, 0) << status;

  const HostRun r = publish(photos());
  expectFailedPublish(r, 0);
  EXPECT_TRUE(emulator_.uploads().empty());
  EXPECT_EQ(stored(), before);
}

TEST_F(FaultInjectionTest, AnUntrustedCertificateStopsThePublish) {
  ASSERT_EQ(signIn().status, 0);
  const Stored before = stored();
  emulator_.clearRequests();
  environment_["ORVANTA_CA_FILE"] = std::nullopt;

  const HostRun r = publish(photos());
  expectFailedPublish(r, 0);
  EXPECT_TRUE(emulator_.uploads().empty());
  EXPECT_TRUE(emulator_.requests().empty());
  EXPECT_EQ(stored(), before);
}

}  // namespace
