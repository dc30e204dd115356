// `ambrel-host publish` as a child process against the local emulator: the
// host renders the sample photos, the plug-in publishes them, the host draws
// its progress and reports the outcome; faults of the service end in a clear
// failure for the files they hit, while the others arrive and the stored
// sign-in stays.

#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/platform/image/PngCodec.h"
#include "orvanta/plugin/tests/HostHome.h"
#include "orvanta/plugin/tests/HostProcess.h"
#include "orvanta/plugin/tests/PluginTestSupport.h"
#include "orvanta/testing/MediaFiles.h"

using namespace OrvantaAmbrelPluginTest;
using OrvantaTesting::Fault;
namespace fs = std::filesystem;

namespace {

// Runs the host binary as a child process and judges it by exit status, ending signal, printed
// text and what the emulator in the test process received. SetUp routes the emulator, gathers the
// sample photos and signs in through the host's own login command; later runs pass the same
// environment_ and so find that sign-in. Tests prepare a fault or an odd file first, then start
// the host. The folder is found from this source file: three steps up from
// plugin/tests/PublishHostTests.cpp is the parent of plugin, where testing/fixtures/photos lies.
const fs::path kPhotos = fs::path(__FILE__).parent_path().parent_path().parent_path() / "testing" /
                         "fixtures" / "photos";

class PublishHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emulator_.route());
    emulator_.addUser("alice", "secret1");
    for (const auto& entry : fs::directory_iterator(kPhotos))
      if (entry.path().extension() == ".jpg") photos_.push_back(entry.path().string());
    // directory_iterator promises no order. Sorting fixes which files photos_[0] and photos_[1]
    // are, since some tests pick them by index.
    std::sort(photos_.begin(), photos_.end());
    // Three is built into the expected texts, such as "1 of 3 files", so another sample photo
    // means changing those too.
    ASSERT_EQ(photos_.size(), 3u) << kPhotos;

    // The password goes in on standard input, ended by the newline. A failed login stops the test
    // here, before a publish could fail for a misleading reason.
    auto login = run({"login", "--username", "alice", "--password-stdin"}, "secret1\n");
    ASSERT_EQ(login.status, 0) << login;
  }

  HostProcessRun run(const std::vector<std::string>& args, const std::string& input = "") {
    return runHostProcess(AMBREL_HOST_BINARY, args, input, environment_, std::chrono::seconds(60));
  }
  HostProcessRun publish() {
    std::vector<std::string> args = {"publish"};
    args.insert(args.end(), photos_.begin(), photos_.end());
    return run(args);
  }

  // The MD5 of every render, by file name, from the host's "Rendered" lines.
  static std::map<std::string, std::string> renders(const std::string& out) {
    std::map<std::string, std::string> md5s;
    // The dot does not match a line break, so a match stays within one line. The first group takes
    // the whole render name, spaces included: "... as city at night.jpg (...): md5 ..." gives the
    // key "city at night.jpg".
    static const std::regex line(R"(Rendered .* as (.+) \(.*\): md5 ([0-9a-f]{32}))");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
      md5s[(*it)[1]] = (*it)[2];
    return md5s;
  }

  // The host's renders, by file name, checked to be exactly the three files
  // that arrived in the album.
  std::map<std::string, std::string> expectRendersArrived(const HostProcessRun& result) {
    auto rendered = renders(result.out);
    EXPECT_EQ(rendered.size(), 3u) << result;
    auto uploads = emulator_.uploads();
    EXPECT_EQ(uploads.size(), 3u);
    for (const auto& u : uploads) {
      EXPECT_TRUE(rendered.count(u.fileName)) << u.fileName;
      EXPECT_EQ(u.md5, rendered[u.fileName]) << u.fileName;
      EXPECT_EQ(u.albumUrlName, "Published-from-Ambrel");
    }
    return rendered;
  }

  // Asks a new host process, so the answer comes from what was stored and not from the memory of
  // the run that failed.
  void expectStillSignedIn() {
    auto status = run({"status"});
    EXPECT_EQ(status.status, 0) << status;
    EXPECT_NE(status.out.find("Username: alice"), std::string::npos) << status;
  }

  TempDir dir_;
  OrvantaTesting::RoutedEmulator emulator_;
  // Built from dir_.path(), so dir_ has to stay declared above it: members are initialised in
  // declaration order.
  EnvironmentChanges environment_ = HostHome(dir_.path()).environment();
  std::vector<std::string> photos_;
};

TEST_F(PublishHostTest, PublishesTheRendersAndDrawsOneStepPerFile) {
  auto result = publish();
  ASSERT_EQ(result.status, 0) << result;
  EXPECT_NE(result.out.find("Publishing to Orvanta complete!\nhttps://orvanta.com\n"),
            std::string::npos)
      << result;

  EXPECT_TRUE(expectRendersArrived(result).count("city at night.jpg"));

  // The bar starts empty and then moves once per file, in order.
  std::vector<std::string> steps;
  static const std::regex step(R"(\] (\d+)/3 Publishing( \((\d+) of 3\))?)");
  for (std::sregex_iterator it(result.err.begin(), result.err.end(), step), end; it != end; ++it)
    steps.push_back((*it)[1]);
  EXPECT_EQ(steps, (std::vector<std::string>{"0", "1", "2", "3"})) << result.err;
  // The frameworks' log lines stay off the terminal unless asked for.
  EXPECT_EQ(result.err.find("> "), std::string::npos) << result.err;
}

// The plug-in's console lines are diagnostics: with the frameworks' log, on
// standard error, only when asked for; standard output holds the results.
TEST_F(PublishHostTest, TheLogAndThePluginsConsoleLinesShowOnlyWhenAskedFor) {
  const std::string console = "com.orvanta.AmbrelPlugin [Console] <info> ";
  // Quiet, and verbose before the command or after it.
  const std::vector<std::string> asks[] = {{}, {"--verbose", "publish"}, {"publish", "-v"}};
  for (const auto& ask : asks) {
    const bool verbose = !ask.empty();
    SCOPED_TRACE(verbose ? ask.front() + " " + ask.back() : "quiet");
    std::vector<std::string> args = verbose ? ask : std::vector<std::string>{"publish"};
    args.insert(args.end(), photos_.begin(), photos_.end());
    auto result = run(args);
    ASSERT_EQ(result.status, 0) << result;
    for (const char* line : {"Fetched user: alice", "Setting up upload for `lake.jpg`."}) {
      EXPECT_EQ(result.out.find(line), std::string::npos) << result;
      EXPECT_EQ(result.err.find(console + line) != std::string::npos, verbose) << result;
    }
    EXPECT_EQ(result.err.find("Setting up upload") != std::string::npos, verbose) << result;
    if (verbose) {
      EXPECT_NE(result.err.find("[🔗 Create Node Operation] <info> "), std::string::npos) << result;
      EXPECT_NE(result.err.find("<debug> Running upload operation"), std::string::npos) << result;
    }
  }
}

// On a terminal the bar is redrawn in place, and whatever else is printed
// meanwhile goes above it: every line, as the terminal shows it, is either
// the bar or something else, never both.
TEST_F(PublishHostTest, OnATerminalEveryLineIsWhole) {
  std::vector<std::string> args = {"--verbose", "publish"};
  args.insert(args.end(), photos_.begin(), photos_.end());
  auto result =
      runHostProcess(AMBREL_HOST_BINARY, args, "", environment_, 60s, {}, HostOutput::terminal);
  ASSERT_EQ(result.status, 0) << result;

  // What each line shows once "\r" and "erase to the end of the line" are done.
  std::vector<std::string> shown;
  std::string line;
  std::size_t column = 0;
  for (std::size_t i = 0; i < result.out.size(); ++i) {
    const char c = result.out[i];
    if (c == '\n') {
      shown.push_back(line);
      line.clear();
      column = 0;
    } else if (c == '\r') {
      column = 0;
    } else if (result.out.compare(i, 3, "\x1b[K") == 0) {
      line.resize(column);
      i += 2;
    } else {
      if (column < line.size())
        line[column] = c;
      else
        line.push_back(c);
      ++column;
    }
  }
  static const std::regex bar(R"(\[[#-]{30}\] \d/3 Publishing( \(\d of 3\))?)");
  std::size_t bars = 0, consoleLines = 0;
  for (const auto& l : shown) {
    if (l.find("] ") != std::string::npos && l.find("/3 Publishing") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(l, bar)) << "[" << l << "]\n" << result;
      ++bars;
    }
    if (l.find("[Console] <info> Upload ") != std::string::npos) ++consoleLines;
  }
  EXPECT_EQ(bars, 1u) << result;  // the last, left on its line
  EXPECT_EQ(consoleLines, 3u) << result;
  EXPECT_NE(result.out.find("3/3 Publishing (3 of 3)\r\nPublishing to Orvanta complete!\r\n"),
            std::string::npos)
      << result;
}

// A photo editor hands its plug-in renders of whatever it opened: PNG and
// camera-raw files arrive as JPEG renders beside the JPEG files; a file the
// image layer cannot decode is refused by name before anything is published.
TEST_F(PublishHostTest, PublishesPngAndRawFilesAsJpegAndRefusesWhatCannotBeDecoded) {
  const auto png = OrvantaPlatform::PngCodec::encode(
      {40, 30, OrvantaPlatform::ColorModel::RGB, {}, OrvantaTesting::gradientPixels(40, 30, 60)});
  ASSERT_TRUE(png.ok());
  const fs::path pngFile = dir_.path() / "gradient.png";
  const fs::path rawFile = dir_.path() / "IMG_0001.DNG";
  const fs::path soundFile = dir_.path() / "memo.wav";
  for (const auto& [path, bytes] :
       {std::pair(pngFile, *png), std::pair(rawFile, OrvantaTesting::linearDNG(32, 24)),
        std::pair(soundFile, OrvantaTesting::waveTone(440, 250))})
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

  auto refused = run({"publish", photos_[0], soundFile.string()});
  EXPECT_EQ(refused.status, 1) << refused;
  EXPECT_NE(refused.err.find("Cannot render " + soundFile.string() +
                             ": it is not an image this host renders (JPEG, PNG or camera raw)."),
            std::string::npos)
      << refused;
  EXPECT_TRUE(emulator_.uploads().empty());

  auto result = run({"publish", photos_[0], pngFile.string(), rawFile.string()});
  ASSERT_EQ(result.status, 0) << result;
  const auto rendered = expectRendersArrived(result);
  EXPECT_TRUE(rendered.count("gradient.jpg") && rendered.count("IMG_0001.jpg")) << result;
}

// File names travel as they are, but what the host prints shows their control
// characters escaped; a name the upload cannot carry is refused in words.
TEST_F(PublishHostTest, FileNamesAreShownEscapedAndARefusedNameSaysWhy) {
  const fs::path folder = dir_.path() / "odd";
  fs::create_directories(folder);
  const fs::path coloured = folder / "red\x1b[31m.jpg";
  const fs::path broken = folder / "two\nlines.jpg";
  fs::copy_file(photos_[0], coloured);
  fs::copy_file(photos_[1], broken);

  auto result = run({"--verbose", "publish", coloured.string(), broken.string()});
  EXPECT_EQ(result.status, 1) << result;
  for (const std::string* text : {&result.out, &result.err}) {
    EXPECT_EQ(text->find('\x1b'), std::string::npos) << result;
    EXPECT_EQ(text->find("two\nlines"), std::string::npos) << result;
  }
  EXPECT_NE(result.out.find("Rendered " + folder.string() + "/red\\x1b[31m.jpg"), std::string::npos)
      << result;
  EXPECT_NE(result.err.find("Upload red\\x1b[31m.jpg completed: "), std::string::npos) << result;
  EXPECT_NE(result.err.find("1 of 2 files was not published to Orvanta.\n"
                            "two\\nlines.jpg: the file name cannot be sent to the service: it is "
                            "empty or holds a line break."),
            std::string::npos)
      << result;
  // The failure is told in words (the log may hold the raw error).
  EXPECT_EQ(result.err.find("error 2", result.err.find("1 of 2 files")), std::string::npos)
      << result;
  ASSERT_EQ(emulator_.uploads().size(), 1u);
  EXPECT_EQ(emulator_.uploads().front().fileName, "red\x1b[31m.jpg");
}

// Ctrl-C, TERM and HUP cancel the publishing: uploads under way end, the rest
// never start, the renders go, and the host says how many files arrived
// before it ends by the signal. A second signal stops the wait at once, and
// the host says how many uploads were still under way.
TEST_F(PublishHostTest, ASignalCancelsThePublishAndRemovesTheRenders) {
  const fs::path tmp = dir_.path() / "tmp";
  fs::create_directories(tmp);
  environment_["TMPDIR"] = tmp.string();
  emulator_.injectFault("/", Fault::delayed(1500ms).on("upload." + emulator_.domain()));
  // The plug-in's console lines say when the uploads start.
  std::vector<std::string> args = {"--verbose", "publish"};
  args.insert(args.end(), photos_.begin(), photos_.end());
  static const std::regex report(
      R"(Publishing interrupted: (\d) of 3 files? (was|were) published to Orvanta)"
      R"((; (\d) more (was|were) still being uploaded and may have arrived)?\.\n)");

  struct Case {
    int signal;
    bool twice;
  };
  for (const Case& c :
       {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGHUP, false}, Case{SIGINT, true}}) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.twice ? " twice" : ""));
    const std::size_t before = emulator_.uploads().size();
    int sent = 0;
    auto result = runHostProcess(
        AMBREL_HOST_BINARY, args, "", environment_, 60s,
        [&](pid_t pid, const HostProcessRun& soFar) {
          if (sent == 0 && soFar.err.find("Starting upload for") != std::string::npos) {
            ::kill(pid, c.signal);
            ++sent;
            if (c.twice) {
              std::this_thread::sleep_for(100ms);
              ::kill(pid, c.signal);
              ++sent;
            }
          }
        });
    EXPECT_EQ(sent, c.twice ? 2 : 1) << result;
    EXPECT_FALSE(result.timedOut) << result;
    EXPECT_EQ(result.signal, c.signal) << result;
    std::smatch said;
    ASSERT_TRUE(std::regex_search(result.err, said, report)) << result;
    // Without the second signal the uploads under way were waited for.
    if (c.twice) {
      // The host ended before the delayed uploads could land, and said that
      // those under way may have.
      EXPECT_EQ(emulator_.uploads().size(), before) << result;
      ASSERT_TRUE(said[4].matched) << result;
      EXPECT_GE(std::stoul(said[4]), 1u) << result;
    } else {
      EXPECT_EQ(std::stoul(said[1]), emulator_.uploads().size() - before) << result;
      EXPECT_FALSE(said[3].matched) << result;
    }
    EXPECT_EQ(result.out.find("Publishing to Orvanta complete!"), std::string::npos) << result;
    EXPECT_TRUE(fs::is_empty(tmp)) << result;
  }
}

// Each error says what to do next, in words, once; a publish that cannot
// succeed renders nothing.
TEST_F(PublishHostTest, ErrorsSayWhatToDoNextOnce) {
  const std::string missingCA = (dir_.path() / "missing.pem").string();
  const std::string api = "https://api." + emulator_.domain();
  auto signIn = [&] {
    ASSERT_EQ(run({"login", "--username", "alice", "--password-stdin"}, "secret1\n").status, 0);
  };
  auto signOut = [&] { ASSERT_EQ(run({"logout"}).status, 0); };
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::vector<std::string> args;  // "PHOTOS": the sample photos
    std::string input;
    std::string says;
    bool renders;
  };
  // The service's hosts routed to a port where nothing listens.
  const std::string nowhere = std::regex_replace(
      emulator_.connectTo(), std::regex(":127\\.0\\.0\\.1:" + std::to_string(emulator_.port())),
      ":127.0.0.1:1");
  const Case cases[] = {
      {"a bad ORVANTA_CA_FILE",
       [&] { environment_["ORVANTA_CA_FILE"] = missingCA; },
       {"publish", "PHOTOS"},
       "",
       "The certificates of ORVANTA_CA_FILE could not be read from " + missingCA +
           " (No such file or directory).",
       true},
      {"a token the service no longer accepts",
       [&] {
         environment_["ORVANTA_CA_FILE"] = emulator_.caFile();
         emulator_.revokeTokens("alice");
       },
       {"publish", "PHOTOS"},
       "",
       "3 of 3 files were not published to Orvanta.\nThe sign-in is no longer valid. The "
       "service no longer accepts it: run \"ambrel-host logout\", then \"ambrel-host login\".\n",
       true},
      {"not signed in",
       signOut,
       {"publish", "PHOTOS"},
       "",
       "Not signed in: run \"ambrel-host login\" first.\n",
       false},
      {"the service out of reach for a publish",
       [&] {
         signIn();
         environment_["ORVANTA_CONNECT_TO"] = nowhere;
       },
       {"publish", "PHOTOS"},
       "",
       "The account's root folder could not be fetched: the service at " + api +
           " could not be reached: Could not connect to the server.\n",
       true},
      {"the service out of reach for a sign-in",
       signOut,
       {"login", "--username", "alice", "--password-stdin"},
       "secret1\n",
       "Login failed.\nThe service at " + api +
           " could not be reached: Could not connect to the server.\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    std::vector<std::string> args;
    for (const auto& a : c.args) {
      if (a == "PHOTOS")
        args.insert(args.end(), photos_.begin(), photos_.end());
      else
        args.push_back(a);
    }
    auto result = run(args, c.input);
    EXPECT_EQ(result.status, 1) << result;
    const std::string all = result.out + result.err;
    const auto first = all.find(c.says);
    EXPECT_NE(first, std::string::npos) << result;
    if (first != std::string::npos) {
      EXPECT_EQ(all.find(c.says, first + 1), std::string::npos) << result;
    }
    EXPECT_EQ(all.find("Rendered") != std::string::npos, c.renders) << result;
    // No raw answer of the service, nor the plug-in's diagnostics.
    for (const char* raw : {"token_rejected", "unexpected", "Login failed.\nLogin failed."})
      EXPECT_EQ(all.find(raw), std::string::npos) << result;
  }
  EXPECT_TRUE(emulator_.uploads().empty());
}

// path is a request path, or the word "root", which the test replaces: the root node's address
// comes from the emulator, which does not exist yet when the table is built.
struct FaultCase {
  const char* name;
  std::string path;
  Fault fault;
  const char* reason;  // part of the failure reason
};

// gtest prints a parameter through this operator, so a failure shows the case's name.
std::ostream& operator<<(std::ostream& os, const FaultCase& c) {
  return os << c.name;
}

class PublishHostFault : public PublishHostTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PublishHostFault, FailsClearlyForTheFileItHitsAndKeepsTheRest) {
  const auto& c = GetParam();
  std::string path = c.path;
  if (path == "root") path = emulator_.rootNodeUri("alice") + "!children";
  // Each fault in the table is limited by once(), so one request fails and the other two files
  // must arrive.
  emulator_.injectFault(path, c.fault);

  auto result = publish();
  EXPECT_FALSE(result.timedOut) << result;
  EXPECT_EQ(result.signal, 0) << result;
  EXPECT_EQ(result.status, 1) << result;
  EXPECT_NE(result.err.find("1 of 3 files was not published to Orvanta."), std::string::npos)
      << result;
  EXPECT_NE(result.err.find(c.reason), std::string::npos) << result;
  EXPECT_EQ(result.out.find("Publishing to Orvanta complete!"), std::string::npos) << result;
  EXPECT_EQ(emulator_.uploads().size(), 2u);
  expectStillSignedIn();
}

// The last argument turns name into the test's suffix, so names must be unique and hold only
// letters, digits and underscores. AlbumFull answers with status 200 and "stat":"fail": there the
// body, not the status, tells of the failure.
INSTANTIATE_TEST_SUITE_P(
    ServiceFaults, PublishHostFault,
    ::testing::Values(
        FaultCase{"UploadServerError", "/", Fault::withStatus(500).forMethod("PUT").once(),
                  "the service refused the file: A system error occurred (code 5)"},
        FaultCase{"UploadMalformedAnswer", "/",
                  Fault::ofKind(Fault::Kind::MalformedJSON).forMethod("PUT").once(),
                  "the service's answer to the upload could not be read"},
        FaultCase{"UploadConnectionDropped", "/",
                  Fault::ofKind(Fault::Kind::DropRequest).forMethod("PUT").once(),
                  "The network connection was lost"},
        FaultCase{
            "AlbumFull", "/",
            Fault::withStatus(200, R"({"stat":"fail","method":"orva.images.upload","code":63,)"
                                   R"("message":"Album is at maximum capacity"})")
                .forMethod("PUT")
                .once(),
            "Album is at maximum capacity (code 63)"},
        FaultCase{"AlbumCreationServerError", "root",
                  Fault::withStatus(500).forMethod("POST").once(),
                  "could not be created or found: Failed to create a node for the path provided: "
                  "the service answered with status 500"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(PublishHostTest, WhatIsNotAPhotoFileStopsTheHostBeforePublishing) {
  const fs::path pipe = dir_.path() / "pipe.jpg";
  // Opening a pipe that has no writer would block a reader, so the timedOut check below matters
  // for this case.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    const char* why;
  };
  const Case cases[] = {
      {dir_.path() / "missing.jpg", "the file cannot be read (No such file or directory)"},
      {pipe, "it is a named pipe, not a regular file"},
      {dir_.path(), "it is a folder, not a photo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // A good photo comes first. That no "Rendered" line appears shows that all paths are checked
    // before any rendering starts.
    auto result = run({"publish", photos_[0], c.path.string()});
    EXPECT_FALSE(result.timedOut) << result;
    EXPECT_EQ(result.status, 1) << result;
    EXPECT_NE(result.err.find("Cannot publish " + c.path.string() + ": " + c.why + "."),
              std::string::npos)
        << result;
    EXPECT_EQ(result.out.find("Rendered"), std::string::npos) << result;
  }
  EXPECT_TRUE(emulator_.uploads().empty());
}

}  // namespace
