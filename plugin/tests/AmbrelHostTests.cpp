// ambrel-host as a child process against the local emulator: the command-line
// host loads the plug-in bundle and signs in and out through its settings
// page; what it stores must survive into the next run.

#include <gtest/gtest.h>

#include "orvanta/plugin/tests/HostHome.h"
#include "orvanta/plugin/tests/HostProcess.h"
#include "orvanta/plugin/tests/PluginTestSupport.h"

using namespace OrvantaAmbrelPluginTest;
namespace fs = std::filesystem;

namespace {

// Runs the ambrel-host binary as a child process and judges it by its exit status, its two output
// streams and what it leaves in a temporary home. Each test has its own folder, home and emulator,
// so runs within a test share stored state while tests share none. Control goes from a test
// through run(), which hands environment_ to the child, and back through the captured streams;
// home_ then reads the stored token and name without the host's help. Across the tests, status 0
// means done, 1 an operation that failed and 2 a usage error.
class AmbrelHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no host is started without the
    // emulator's routing in place.
    ASSERT_TRUE(emulator_.route());
    emulator_.addUser("alice", "secret1");
    // The third argument is bob's one-time code. Alice has none, so the same login command takes a
    // different path for each user.
    emulator_.addUser("bob", "pw2", std::string("123456"));
  }

  // Runs the host with the given arguments and standard input, in this
  // process's environment with the test's changes.
  HostProcessRun run(const std::vector<std::string>& args, const std::string& input = "") {
    // The 90 s limit turns a hang into a test failure. The check below is EXPECT because ASSERT
    // cannot be used in a function that returns a value; the caller still gets the result of a
    // timed-out run.
    auto result = runHostProcess(AMBREL_HOST_BINARY, args, input, environment_, 90s);
    EXPECT_FALSE(result.timedOut) << "ambrel-host did not finish in time";
    return result;
  }

  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  // Sign-in state is read from the printed settings page, on standard output only, so a name or
  // button that shows up in a diagnostic does not count.
  void expectSignedIn(const HostProcessRun& r, const std::string& user) {
    EXPECT_TRUE(contains(r.out, "Username: " + user)) << r.out;
    EXPECT_TRUE(contains(r.out, "[Log Out]")) << r.out;
  }
  void expectSignedOut(const HostProcessRun& r) {
    EXPECT_TRUE(contains(r.out, "Password (secure text field)")) << r.out;
    EXPECT_TRUE(contains(r.out, "[Login]")) << r.out;
  }

  // Declaration order matters: home_ is built from dir_ and environment_ from home_. Destruction
  // runs in reverse, so the folder outlives both.
  TempDir dir_;
  HostHome home_{dir_.path()};
  OrvantaTesting::RoutedEmulator emulator_;
  EnvironmentChanges environment_ = home_.environment();
};

TEST_F(AmbrelHostTest, SignInIsStoredAndSurvivesARestart) {
  auto before = run({"status"});
  // Being signed out is a valid answer to "status", not a failure, hence 0.
  EXPECT_EQ(before.status, 0) << before.err;
  expectSignedOut(before);

  auto login = run({"login", "--username", "alice", "--password-stdin"}, "secret1\n");
  ASSERT_EQ(login.status, 0) << login.err;
  expectSignedIn(login, "alice");
  // Looks into the store itself, so a page that merely claims the sign-in would not pass.
  EXPECT_TRUE(home_.tokenItem());
  EXPECT_EQ(home_.username(), "alice");
  EXPECT_FALSE(contains(login.out + login.err, "secret1"));

  // A new process remembers nothing of the login run, so the name it shows has to come from the
  // stored home.
  auto after = run({"status"});
  EXPECT_EQ(after.status, 0) << after.err;
  expectSignedIn(after, "alice");

  // A second sign-in over an existing one is refused even with the right password, and the message
  // has to point to logout.
  auto again = run({"login", "--username", "alice", "--password-stdin"}, "secret1\n");
  EXPECT_NE(again.status, 0);
  EXPECT_TRUE(contains(again.err, "logout")) << again.err;
}

TEST_F(AmbrelHostTest, SignInAnswersTheOneTimeCodePrompt) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  // The code can come from --code or as a second line of standard input after the password. The
  // second case also covers the --username=NAME spelling.
  const Case cases[] = {
      {{"login", "--username", "bob", "--password-stdin", "--code", "123456"}, "pw2\n"},
      {{"login", "--username=bob", "--password-stdin"}, "pw2\n123456\n"},
  };
  for (const auto& c : cases) {
    auto login = run(c.args, c.input);
    ASSERT_EQ(login.status, 0) << login.err;
    // The plug-in's console line is a diagnostic, kept off the output.
    EXPECT_FALSE(contains(login.out + login.err, "MFA code required.")) << login;
    expectSignedIn(login, "bob");
    EXPECT_EQ(home_.username(), "bob");
    // Each case must start signed out, because a login over a stored sign-in is refused. ASSERT
    // stops the loop if that state cannot be reached.
    ASSERT_EQ(run({"logout"}).status, 0);
  }
}

TEST_F(AmbrelHostTest, RefusedSignInsFailWithThePluginsMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  // In the third case input ends after the password, so there is no code to read and the message
  // must name the --code option. In the last, input is empty and the password itself is missing.
  const Case cases[] = {
      {{"login", "--username", "alice", "--password-stdin"}, "wrong\n", "Login failed."},
      {{"login", "--username", "bob", "--password-stdin", "--code", "999999"},
       "pw2\n",
       "Login failed."},
      {{"login", "--username", "bob", "--password-stdin"}, "pw2\n", "--code"},
      {{"login", "--username", "alice", "--password-stdin"}, "", "No password given."},
  };
  // No logout is needed between cases: each one checks at its end that neither token nor name was
  // stored.
  for (const auto& c : cases) {
    auto login = run(c.args, c.input);
    EXPECT_EQ(login.status, 1) << login.out;
    EXPECT_TRUE(contains(login.err, c.message)) << login.err;
    // Said once, on standard error.
    const std::string all = login.out + login.err;
    // Searches again from one past the first match and expects nothing. If the message were
    // absent, npos + 1 would wrap to 0 and this check would still pass, so it relies on the check
    // of login.err above.
    EXPECT_EQ(all.find(c.message, all.find(c.message) + 1), std::string::npos) << login;
    EXPECT_FALSE(home_.tokenItem());
    EXPECT_EQ(home_.username(), std::nullopt);
  }
  expectSignedOut(run({"status"}));
}

TEST_F(AmbrelHostTest, SignOutClearsTokenAndName) {
  ASSERT_EQ(run({"login", "--username", "alice", "--password-stdin"}, "secret1\n").status, 0);
  ASSERT_TRUE(home_.tokenItem());
  auto logout = run({"logout"});
  EXPECT_EQ(logout.status, 0) << logout.err;
  expectSignedOut(logout);
  EXPECT_FALSE(home_.tokenItem());
  EXPECT_EQ(home_.username(), std::nullopt);
  expectSignedOut(run({"status"}));
  // A repeated sign-out finds nothing stored and says so.
  EXPECT_TRUE(contains(run({"logout"}).out, "Not signed in."));
}

// A keychain file that cannot be read may still hold the sign-in: signing
// out removes the user name, fails and names the file that stays; once the
// file is moved aside the host is signed out.
TEST_F(AmbrelHostTest, SignOutWithADamagedKeychainFailsAndNamesTheFile) {
  ASSERT_EQ(run({"login", "--username", "alice", "--password-stdin"}, "secret1\n").status, 0);
  // The sign-in above has to succeed first, as file_size throws if the file does not exist.
  const fs::path file = home_.keychainFolder() / "items.plist";
  // Half of the file is left: it is present but can no longer be parsed, which differs from a
  // missing file.
  fs::resize_file(file, fs::file_size(file) / 2);

  auto logout = run({"logout"});
  EXPECT_EQ(logout.status, 1) << logout;
  EXPECT_TRUE(contains(logout.err,
                       "Log out failed.\nThe sign-in could not be removed from the "
                       "keychain file " +
                           file.string() +
                           ", which cannot be read: move it aside to finish signing "
                           "out.\n"))
      << logout;
  EXPECT_FALSE(contains(logout.out, "Not signed in.")) << logout;
  EXPECT_EQ(home_.username(), std::nullopt);

  // With the file gone from its place the keychain counts as empty, so the same command now
  // succeeds.
  fs::rename(file, file.string() + ".damaged");
  logout = run({"logout"});
  EXPECT_EQ(logout.status, 0) << logout;
  EXPECT_TRUE(contains(logout.out, "Not signed in.")) << logout;
}

TEST_F(AmbrelHostTest, AMissingClientCredentialIsNamed) {
  // An empty optional removes the variable from the child's environment instead of setting it to
  // an empty text.
  environment_["ORVANTA_CONSUMER_KEY"] = std::nullopt;
  auto login = run({"login", "--username", "alice", "--password-stdin"}, "secret1\n");
  EXPECT_EQ(login.status, 1);
  EXPECT_TRUE(contains(login.err, "ORVANTA_CONSUMER_KEY")) << login.err;
  // Said once, not once as a line and again through the log.
  const std::string missing = "the client credential is not configured";
  const auto first = login.err.find(missing);
  // Must hold before first + 1 is used: npos + 1 wraps to 0 and would restart the search at the
  // beginning.
  ASSERT_NE(first, std::string::npos) << login.err;
  EXPECT_EQ(login.err.find(missing, first + 1), std::string::npos) << login.err;
  EXPECT_TRUE(contains(login.err, "Login failed.")) << login.err;
  // The missing credential is noticed before any request goes out to the sign-in service.
  EXPECT_EQ(emulator_.countRequests("/services/oauth"), 0u);
}

TEST_F(AmbrelHostTest, UsageAndLoadingErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Wrong arguments give 2; a sound command whose bundle cannot be loaded gives 1. The last two
  // rows differ in that "nowhere" does not exist, while dir_ exists but is no bundle. photo.jpg is
  // never created, so the publish rows also show that options are checked before files.
  const Case cases[] = {
      {{}, 2, "usage:"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"login", "--password-stdin"}, 2, "--username NAME"},
      {{"status", "extra"}, 2, "unexpected argument extra"},
      {{"login", "--username", "alice", "--frob"}, 2, "unknown option --frob"},
      {{"publish", "--nope", "photo.jpg"}, 2, "unknown option --nope"},
      {{"publish"}, 2, "no files given"},
      {{"publish", "--max-pixels", "lots", "photo.jpg"}, 2, "--max-pixels needs a whole number"},
      {{"--plugin", (dir_.path() / "nowhere").string(), "status"}, 1, "No plug-in bundle"},
      {{"--plugin", dir_.path().string(), "status"}, 1, "does not name its library"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
}

// The host's own options, before or after the command (but not after its
// "--"), "help [COMMAND]" and --version: what was asked for on standard
// output with 0, a usage error on standard error with 2.
TEST_F(AmbrelHostTest, GlobalOptionsHelpAndVersion) {
  const std::string nowhere = (dir_.path() / "nowhere").string();
  // The host and the plug-in are expected to report this same version.
  const std::string version = AMBREL_HOST_VERSION;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // part of standard output; empty: nothing there
    std::string err;  // part of standard error; empty: nothing there
  };
  // "--plugin status" is an error because a command name is not taken as the option's value. The
  // error prefix names the command only when the option follows it. --version still returns 0
  // without a bundle and reports the missing one on standard error.
  const Case cases[] = {
      {{"--version"},
       0,
       "ambrel-host " + version + "\nplug-in: OrvantaAmbrelPlugin " + version + " (",
       ""},
      {{"--plugin", nowhere, "--version"},
       0,
       "ambrel-host " + version + "\nplug-in: version unknown\n",
       "No plug-in bundle at " + nowhere + "."},
      {{"status", "-v"}, 0, "[Login]", ""},
      {{"status", "--plugin", nowhere}, 1, "", "No plug-in bundle at " + nowhere + "."},
      {{"status", "--plugin=" + nowhere}, 1, "", "No plug-in bundle at " + nowhere + "."},
      {{"publish", "--", "-v"}, 1, "", "Cannot publish -v: the file cannot be read"},
      {{"--plugin"}, 2, "", "ambrel-host: --plugin needs a value"},
      {{"--plugin", "status"}, 2, "", "ambrel-host: --plugin needs a value"},
      {{"status", "--plugin"}, 2, "", "ambrel-host status: --plugin needs a value"},
      {{"--verbose=yes", "status"}, 2, "", "--verbose takes no value"},
      {{"help"}, 0, "usage: ambrel-host [OPTIONS] COMMAND", ""},
      {{"help", "login", "-v"}, 0, "usage: ambrel-host [OPTIONS] login --username NAME", ""},
      {{"--help", "publish"}, 0, "usage: ambrel-host [OPTIONS] publish", ""},
      {{"help", "frob"}, 2, "", "unknown command frob"},
      {{"help", "status", "login"}, 2, "", "unexpected argument login"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status) << r;
    for (const auto& [seen, part] : {std::pair(&r.out, &c.out), std::pair(&r.err, &c.err)}) {
      // Every string contains the empty string, so contains() would accept any output here; an
      // empty expectation has to be compared for equality to mean silence.
      if (part->empty())
        EXPECT_EQ(*seen, "") << r;
      else
        EXPECT_TRUE(contains(*seen, *part)) << r;
    }
  }
  // "help COMMAND" is "COMMAND --help"; the host's help gives every command a
  // line of its own.
  EXPECT_EQ(run({"help", "publish"}).out, run({"publish", "--help"}).out);
  const auto help = run({"--help"}).out;
  EXPECT_EQ(run({"help"}).out, help);
  // The leading line break ties each entry to the start of a line.
  for (const char* line :
       {"\n  status    Shows the plug-in's settings page: who is signed in.\n",
        "\n  login     Signs in on the plug-in's settings page.\n",
        "\n  publish   Renders photos as the plug-in asks and publishes them", "\n  help      "})
    EXPECT_TRUE(contains(help, line)) << help;
  EXPECT_TRUE(contains(run({"publish", "--help"}).out, "Takes JPEG, PNG and camera-raw files"));
}

// Help asked for is the answer, not an error: standard output, status 0, and
// the plug-in is not even loaded.
TEST_F(AmbrelHostTest, HelpGoesToStandardOutput) {
  // "login --help" lacks --username, which would otherwise be a usage error, so help has to win
  // over the argument checks.
  const std::vector<std::string> asks[] = {{"--help"},
                                           {"login", "--help"},
                                           {"publish", "--help"},
                                           {"logout", "-h"},
                                           {"status", "--help"}};
  for (const auto& args : asks) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(contains(r.out, "usage: ambrel-host")) << r;
    EXPECT_EQ(r.err, "") << r;
  }
  EXPECT_TRUE(contains(run({"login", "--help"}).out, "--username NAME"));
}

}  // namespace
