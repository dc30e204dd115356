/*
 * Runs one table of status codes against the in-memory, file and Secret Service keychains, then
 * tests what is particular to the file store and to the choice of backend. File tests work in
 * temporary folders, and two keychain objects on one folder stand for two processes. The Secret
 * Service tests start this same binary again in a private session: the outer run only launches the
 * child and judges its output, while the inner run, told apart by an environment variable, does
 * the real checks. The chosen backend is state shared by the whole process, so tests reset it with
 * setBackend(nullptr) before relying on the automatic choice.
 */
#include "orvanta/platform/storage/Keychain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/TestSupport.h"

extern char** environ;

using namespace OrvantaPlatform;
using OrvantaTesting::ScopedEnv;
using OrvantaTesting::TempDir;
namespace KS = KeychainStatus;
namespace fs = std::filesystem;

namespace {

Data bytes(std::string_view s) {
  return Data(s.begin(), s.end());
}

KeychainItem item(std::string service, std::string account, const std::string& data,
                  std::optional<std::string> group = {}) {
  KeychainItem i;
  i.service = std::move(service);
  i.account = std::move(account);
  // Reads i.account, not the parameter, which has been moved from by now. Because generic equals
  // the account, a query for generic "orvantaLogin" finds the login items.
  i.generic = bytes(i.account);
  i.accessGroup = std::move(group);
  i.accessible = KeychainAccessibility::AfterFirstUnlock;
  i.data = bytes(data);
  return i;
}

// Fields left unset do not narrow the match: a query with only a service finds that service's
// items across accounts and groups.
KeychainQuery query(std::string service, std::optional<std::string> account = {}) {
  KeychainQuery q;
  q.service = std::move(service);
  q.account = std::move(account);
  return q;
}

// The item operations' status codes, which every backend must answer alike.
void checkStatusCodes(KeychainBackend& kc, const std::string& service) {
  // The service must hold no items on entry, as the first steps expect kItemNotFound. The function
  // removes what it added, so callers can go on to check for an empty store.
  KeychainItem login = item(service, "orvantaLogin", "token-1");
  // Same service and account as login; the access group alone makes it a separate item.
  KeychainItem grouped = item(service, "orvantaLogin", "token-g", "group.one");
  KeychainItem other = item(service, "orvantaIdentifier", "");
  // A zero byte and 0xFF show that a backend must carry data as raw bytes, not as text.
  other.data = Data{'i', 'd', 0, 1, 0xFF};
  auto withGeneric = [&](const std::string& g) {
    KeychainQuery q = query(service, "orvantaLogin");
    q.generic = bytes(g);
    return q;
  };
  auto withAccessible = [&](KeychainAccessibility a) {
    KeychainQuery q = query(service, "orvantaLogin");
    q.accessible = a;
    return q;
  };
  auto copy = [&](const KeychainQuery& q, KeychainMatchLimit limit = KeychainMatchLimit::One) {
    return kc.copyMatching(q, limit);
  };

  // One operation and the status it must return. The lambdas act on the shared keychain, so each
  // step depends on those before it.
  struct Step {
    const char* what;
    std::function<int()> run;
    int status;
  };
  // The order matters: operations on an empty service come first, then adds, matches, one update
  // and the deletes. Moving or inserting a step changes what the later ones find.
  const Step steps[] = {
      {"read before anything", [&] { return copy(query(service, "orvantaLogin")).status; },
       KS::kItemNotFound},
      {"update before anything",
       [&] {
         return kc.update(query(service, "orvantaLogin"), {bytes("x"), {}, {}});
       },
       KS::kItemNotFound},
      {"delete before anything", [&] { return kc.remove(query(service, "orvantaLogin")); },
       KS::kItemNotFound},
      {"add", [&] { return kc.add(login); }, KS::kSuccess},
      {"add again", [&] { return kc.add(login); }, KS::kDuplicateItem},
      {"add with changed data is still a duplicate",
       [&] {
         // Different data and a missing generic do not make a new item, so neither is part of what
         // identifies one.
         KeychainItem again = login;
         again.data = bytes("other");
         again.generic.reset();
         return kc.add(again);
       },
       KS::kDuplicateItem},
      {"add in another access group", [&] { return kc.add(grouped); }, KS::kSuccess},
      {"add another account", [&] { return kc.add(other); }, KS::kSuccess},
      {"match by generic", [&] { return copy(withGeneric("orvantaLogin")).status; }, KS::kSuccess},
      {"generic differs", [&] { return copy(withGeneric("nope")).status; }, KS::kItemNotFound},
      {"accessibility differs",
       [&] { return copy(withAccessible(KeychainAccessibility::WhenUnlocked)).status; },
       KS::kItemNotFound},
      {"update the account in every group",
       [&] {
         return kc.update(query(service, "orvantaLogin"), {bytes("token-2"), {}, {}});
       },
       KS::kSuccess},
      {"delete one group only",
       [&] {
         // Naming the group limits the delete to the grouped item. The next step still succeeds
         // because the item without a group remains.
         KeychainQuery q = query(service, "orvantaLogin");
         q.accessGroup = "group.one";
         return kc.remove(q);
       },
       KS::kSuccess},
      {"delete the rest", [&] { return kc.remove(query(service, "orvantaLogin")); }, KS::kSuccess},
      {"delete again", [&] { return kc.remove(query(service, "orvantaLogin")); },
       KS::kItemNotFound},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.run(), s.status) << s.what;
    // These extra checks are tied to the step by its label, so a label changed in the table must
    // be changed here too, or the checks no longer run.
    if (std::string_view(s.what) == "add another account") {
      auto all = copy(query(service), KeychainMatchLimit::All);
      ASSERT_EQ(all.status, KS::kSuccess);
      // The three are login, grouped and other; the refused duplicates added nothing.
      EXPECT_EQ(all.items.size(), 3u);
      auto one = copy(query(service, "orvantaIdentifier"));
      ASSERT_EQ(one.items.size(), 1u);
      EXPECT_EQ(one.items[0], other);
    }
    if (std::string_view(s.what) == "update the account in every group") {
      auto all = copy(query(service, "orvantaLogin"), KeychainMatchLimit::All);
      // Both login items, with and without a group, must carry the new data after a single update
      // call.
      ASSERT_EQ(all.items.size(), 2u);
      for (const auto& i : all.items) EXPECT_EQ(i.data, bytes("token-2"));
    }
  }
  // Deleting by account must leave the service's other account alone. The last remove then clears
  // the service through a query without an account.
  auto left = copy(query(service), KeychainMatchLimit::All);
  ASSERT_EQ(left.items.size(), 1u);
  EXPECT_EQ(left.items[0].account, "orvantaIdentifier");
  EXPECT_EQ(kc.remove(query(service)), KS::kSuccess);
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  // A failed stat gives 0, so a missing file cannot pass a check for 0700 or 0600.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace

TEST(Keychain, StatusCodesInMemory) {
  auto kc = Keychain::makeInMemory();
  checkStatusCodes(*kc, "com.example.Host");
}

TEST(Keychain, StatusCodesInAPrivateFileThatPersists) {
  TempDir dir;
  // None of these nested folders exists yet, so the keychain has to create them.
  auto folder = dir / "data/orvanta/keychain";
  {
    // The inner scope destroys this keychain before the folder is opened again, so the item found
    // below must come from the disk.
    auto kc = Keychain::makeFile(folder);
    checkStatusCodes(*kc, "com.example.Host");
    ASSERT_EQ(kc->add(item("svc", "acct", "secret")), KS::kSuccess);
  }
  // Only the owner may enter the folder or read the file.
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "items.plist"), 0600u);
  auto again = Keychain::makeFile(folder)->copyMatching(query("svc"), KeychainMatchLimit::All);
  ASSERT_EQ(again.items.size(), 1u);
  EXPECT_EQ(again.items[0], item("svc", "acct", "secret"));
}

// Reads of an unchanged file are answered from what was read last; any
// change of the file, by this keychain or another one (another process),
// is seen by the next read.
TEST(Keychain, FileReadsFollowEveryChangeOfTheFile) {
  // Both objects stay alive throughout, so whatever one of them remembers can go stale when the
  // other writes.
  TempDir dir;
  auto reader = Keychain::makeFile(dir.path());
  auto writer = Keychain::makeFile(dir.path());
  // Gives the item's data as text, or "-" when nothing matches, so each state of the file is one
  // string to compare.
  auto dataOf = [&](KeychainBackend& kc) {
    auto found = kc.copyMatching(query("svc", "acct"), KeychainMatchLimit::One);
    return found.items.empty()
               ? std::string("-")
               : std::string(found.items[0].data.begin(), found.items[0].data.end());
  };
  EXPECT_EQ(dataOf(*reader), "-");
  ASSERT_EQ(writer->add(item("svc", "acct", "one")), KS::kSuccess);
  EXPECT_EQ(dataOf(*reader), "one");
  EXPECT_EQ(dataOf(*reader), "one");
  ASSERT_EQ(writer->update(query("svc", "acct"), {bytes("two"), {}, {}}), KS::kSuccess);
  EXPECT_EQ(dataOf(*reader), "two");
  // This time the reader itself writes, so its own change must replace what it remembered as well.
  ASSERT_EQ(reader->update(query("svc", "acct"), {bytes("six"), {}, {}}), KS::kSuccess);
  EXPECT_EQ(dataOf(*reader), "six");
  ASSERT_EQ(writer->remove(query("svc", "acct")), KS::kSuccess);
  EXPECT_EQ(dataOf(*reader), "-");
  // Replaced from outside with the same size and content length.
  ASSERT_EQ(writer->add(item("svc", "acct", "one")), KS::kSuccess);
  EXPECT_EQ(dataOf(*reader), "one");
  ASSERT_EQ(writer->update(query("svc", "acct"), {bytes("uno"), {}, {}}), KS::kSuccess);
  EXPECT_EQ(dataOf(*reader), "uno");
}

TEST(Keychain, UnreadableFileIsReportedAndNeverOverwritten) {
  TempDir dir;
  auto file = dir / "items.plist";
  std::ofstream(file) << "not a property list";
  // Set up before the keychain is used, so that the message about the damaged file is caught.
  ScopedLogCapture log;
  auto kc = Keychain::makeFile(dir.path());
  // An add that took the unreadable file for an empty keychain would replace it and lose what it
  // held, so it has to fail instead.
  EXPECT_EQ(kc->add(item("svc", "acct", "secret")), KS::kNotAvailable);
  EXPECT_EQ(kc->copyMatching(query("svc"), KeychainMatchLimit::One).status, KS::kNotAvailable);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a property list");
  EXPECT_TRUE(log.contains("is damaged"));
}

TEST(Keychain, AccessCheckNamesWhatIsWrongAndAddsNothing) {
  TempDir dir;
  const auto file = dir / "items.plist";
  // Takes the file's raw bytes, so even a rewrite that keeps the same items but changes the layout
  // would be noticed.
  auto read = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // One state of the file and the outcome of the check. Without content the loop stores one item
  // through the keychain; fullDisk applies during the check alone.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    bool fullDisk;
    const char* problem;  // nothing when the check passes
  };
  const Case cases[] = {
      {"no file yet", std::nullopt, false, nullptr},
      {"not a property list", "not a property list", false, "is damaged: it is not a list"},
      {"a malformed item",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict><key>class</key>"
       "<string>genp</string></dict></array></plist>",
       false, "is damaged: it holds an item that cannot be read"},
      {"a full disk", std::nullopt, true, "cannot be written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, so the first round passes too. A new keychain
    // per case keeps anything remembered from the previous one out of the result.
    fs::remove(file);
    auto kc = Keychain::makeFile(dir.path());
    if (c.content)
      std::ofstream(file) << *c.content;
    else
      ASSERT_EQ(kc->add(item("svc", "acct", "secret")), KS::kSuccess);
    const std::string before = read();
    Result<void> checked;
    {
      // The full disk lasts until the end of this block, so the reads and comparisons below run
      // under normal conditions.
      std::optional<OrvantaTesting::ScopedFullDisk> full;
      if (c.fullDisk) full.emplace();
      checked = kc->checkAccess();
    }
    // Holds for failed checks as well: a damaged file or a full disk must leave the content byte
    // for byte as it was.
    EXPECT_EQ(read(), before);
    if (!c.problem) {
      EXPECT_TRUE(checked.ok()) << checked.error()->localizedDescription();
      // The empty query matches everything, so a trial item left behind by the check would raise
      // the count above one.
      auto all = kc->copyMatching(KeychainQuery{}, KeychainMatchLimit::All);
      ASSERT_EQ(all.items.size(), 1u);
      EXPECT_EQ(all.items[0], item("svc", "acct", "secret"));
      continue;
    }
    ASSERT_FALSE(checked.ok());
    const std::string message = checked.error()->localizedDescription();
    EXPECT_NE(message.find(file.string()), std::string::npos) << message;
    EXPECT_NE(message.find(c.problem), std::string::npos) << message;
  }

  // A folder that cannot be made says why.
  const auto blocker = dir / "not a folder";
  std::ofstream(blocker) << "x";
  auto below = Keychain::makeFile(blocker / "orvanta" / "keychain")->checkAccess();
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error()->localizedDescription(), "The keychain folder " +
                                                       (blocker / "orvanta" / "keychain").string() +
                                                       " cannot be created: Not a directory.");

  auto memory = Keychain::makeInMemory();
  EXPECT_TRUE(memory->checkAccess().ok());
  EXPECT_EQ(memory->copyMatching(KeychainQuery{}, KeychainMatchLimit::All).status,
            KS::kItemNotFound);
}

TEST(Keychain, BackendChoiceFollowsTheSetting) {
  TempDir dir;
  // Set before a backend is chosen, so the file backend writes below the temporary folder and not
  // in the user's data.
  ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  EXPECT_EQ(Keychain::defaultFileFolder(), dir / "orvanta/keychain");
  {
    ScopedEnv forced("ORVANTA_KEYCHAIN", "file");
    // Clears the current backend, so the next use chooses again and sees the variable set just
    // above. The variable must therefore be set first.
    Keychain::setBackend(nullptr);
    EXPECT_EQ(Keychain::backend()->name(), "file");
    EXPECT_EQ(Keychain::add(item("svc", "acct", "x")), KS::kSuccess);
    EXPECT_TRUE(std::filesystem::exists(dir / "orvanta/keychain/items.plist"));
  }
  {
    // No session bus at all: a forced Secret Service answers "not available".
    ScopedLogCapture log;
    ScopedEnv forced("ORVANTA_KEYCHAIN", "secret-service");
    // Both variables go, because a session bus can be found through its address or through the
    // socket in the runtime folder.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    Keychain::setBackend(nullptr);
    EXPECT_EQ(Keychain::add(item("svc", "acct", "x")), KS::kNotAvailable);
    EXPECT_TRUE(log.contains("none is reachable"));
  }
  // A backend handed over explicitly is used as it is, without the choice by environment.
  Keychain::setBackend(Keychain::makeInMemory());
  EXPECT_EQ(Keychain::backend()->name(), "memory");
  EXPECT_EQ(Keychain::copyMatching(query("svc")).status, KS::kItemNotFound);
  // Keeps the in-memory backend from leaking into tests that run later in this process.
  Keychain::setBackend(nullptr);
}

// Runs the test binary again inside a private D-Bus session with its own
// keyring daemon and throw-away home, so the user's keyring is never touched.
// With a login password the daemon creates a default collection; without one
// it offers only the in-memory session collection.
void runInPrivateSession(const std::string& filter, bool withLoginKeyring) {
  // The shell's "command -v" succeeds when the tool is found. GTEST_SKIP returns from this
  // function, and the calling test returns with it.
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "timeout"}) {
    std::string check = std::string("command -v ") + tool + " >/dev/null 2>&1";
    if (std::system(check.c_str()) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir home;
  std::filesystem::create_directories(home / "runtime");
  // The runtime folder is expected to be accessible to its owner only.
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string password = withLoginKeyring ? "head -c 18 /dev/urandom | base64" : "printf ''";
  // "$0" is the argument that follows the script, here the path of this binary, quoted so that
  // spaces survive. The tests start only if the daemon command succeeds, and exec makes their exit
  // status that of the shell.
  std::string script = password +
                       " | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "
                       "\"$0\" --gtest_filter=" +
                       filter;
  // The limit of 60 seconds covers the whole session. When it runs out, timeout exits with a
  // nonzero status and the check below fails.
  std::vector<std::string> args = {"timeout", "60", "dbus-run-session", "--", "sh", "-c",
                                   script,    self};
  std::vector<std::string> env;
  // Copies the environment without the variables that point at the user's session or force a
  // backend. A dropped entry becomes an empty view, which matches no further prefix and is then
  // left out.
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=",
                             "DBUS_SESSION_BUS_ADDRESS=", "GNOME_KEYRING_CONTROL=",
                             "ORVANTA_KEYCHAIN=", "TSAN_OPTIONS="})
      if (kv.starts_with(drop)) kv = {};
    if (!kv.empty()) env.emplace_back(kv);
  }
  env.push_back("HOME=" + home.path().string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
  // Tells the child to run the test body. Without it the child would start another session, and so
  // on.
  env.push_back("ORVANTA_TEST_PRIVATE_SESSION=1");
  std::string tsan = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
  // The caller's options are kept in front, joined by a colon: "a=1" becomes "a=1:suppressions="
  // and the path. An empty value gets no colon.
  env.push_back("TSAN_OPTIONS=" + tsan + (tsan.empty() ? "" : ":") +
                "suppressions=" + (fs::path(__FILE__).parent_path() / "tsan.supp").string());
  // posix_spawnp wants arrays of char pointers that end in null. The pointers refer to the strings
  // in args and env, so those vectors must stay unchanged until the spawn.
  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  };
  auto argv = pointers(args);
  auto envp = pointers(env);
  std::string log = (home / "child.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open: standard error becomes a copy of standard output, which by then is the
  // log file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so 0 means the child was started.
  ASSERT_EQ(rc, 0);
  int status = 0;
  // Waiting first means the log is read after the timeout process has ended.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(log);
  std::stringstream out;
  out << in.rdbuf();
  // The exit code has meaning only for a normal exit, so that is tested first. On failure the
  // child's output becomes the message.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out.str();
  // An exit status of 0 is not enough: a filter that matches nothing or a skipped test also exits
  // with 0.
  EXPECT_NE(out.str().find("[  PASSED  ] 1 test"), std::string::npos) << out.str();
}

bool inPrivateSession() {
  return std::getenv("ORVANTA_TEST_PRIVATE_SESSION") != nullptr;
}

TEST(Keychain, StatusCodesInTheSecretService) {
  // The filter must equal this test's full name, or the child runs something else. After a rename
  // the string has to follow.
  if (!inPrivateSession())
    return runInPrivateSession("Keychain.StatusCodesInTheSecretService", true);
  Keychain::setBackend(nullptr);
  EXPECT_EQ(Keychain::backend()->name(), "secret-service");
  auto kc = Keychain::makeSecretService();
  ASSERT_NE(kc, nullptr) << "no secret service on the private session bus";
  checkStatusCodes(*kc, "com.example.KeychainTest");
  EXPECT_TRUE(kc->checkAccess().ok());
  // Also shows that checkAccess stored nothing in the collection.
  EXPECT_EQ(kc->copyMatching(KeychainQuery{}, KeychainMatchLimit::All).status, KS::kItemNotFound);
}

TEST(Keychain, SessionWithoutADefaultCollectionFallsBackToTheFile) {
  if (!inPrivateSession())
    return runInPrivateSession("Keychain.SessionWithoutADefaultCollectionFallsBackToTheFile",
                               false);
  // The service does answer here. It is the missing default collection that must lead to the file
  // backend, not an absent bus.
  ASSERT_TRUE(Keychain::secretServiceReachable());
  Keychain::setBackend(nullptr);
  EXPECT_EQ(Keychain::backend()->name(), "file");
}
