// `ambrel-host publish` as a child process against the local emulator: the
// host renders the sample photos, the plug-in publishes them, the host draws
// its progress and reports the outcome; faults of the service end in a clear
// failure for the files they hit, while the others arrive and the stored
// sign-in stays.

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/tests/HostProcess.h"
#include "plugin/tests/PluginTestSupport.h"

using namespace OrvantaAmbrelPluginTest;
using OrvantaTesting::Fault;
namespace fs = std::filesystem;

namespace {

const fs::path kPhotos = fs::path(__FILE__).parent_path().parent_path().parent_path() / "testing" /
                         "fixtures" / "photos";

class PublishHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emulator_.route());
    emulator_.addUser("alice", "secret1");
    environment_["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
    environment_["XDG_DATA_HOME"] = (dir_.path() / "data").string();
    environment_["ORVANTA_KEYCHAIN"] = "file";
    for (const auto& entry : fs::directory_iterator(kPhotos))
      if (entry.path().extension() == ".jpg") photos_.push_back(entry.path().string());
    std::sort(photos_.begin(), photos_.end());
    ASSERT_EQ(photos_.size(), 3u) << kPhotos;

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
    static const std::regex line(R"(Rendered .* as (.+) \(.*\): md5 ([0-9a-f]{32}))");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
      md5s[(*it)[1]] = (*it)[2];
    return md5s;
  }

  void expectStillSignedIn() {
    auto status = run({"status"});
    EXPECT_EQ(status.status, 0) << status;
    EXPECT_NE(status.out.find("Username: alice"), std::string::npos) << status;
  }

  TempDir dir_;
  OrvantaTesting::RoutedEmulator emulator_;
  EnvironmentChanges environment_;
  std::vector<std::string> photos_;
};

TEST_F(PublishHostTest, PublishesTheRendersAndDrawsOneStepPerFile) {
  auto result = publish();
  ASSERT_EQ(result.status, 0) << result;
  EXPECT_NE(result.out.find("Publishing to Orvanta complete!\nhttps://orvanta.com\n"),
            std::string::npos)
      << result;

  // What arrived is exactly what the host rendered.
  auto rendered = renders(result.out);
  ASSERT_EQ(rendered.size(), 3u) << result;
  auto uploads = emulator_.uploads();
  ASSERT_EQ(uploads.size(), 3u);
  for (const auto& u : uploads) {
    ASSERT_TRUE(rendered.count(u.fileName)) << u.fileName;
    EXPECT_EQ(u.md5, rendered[u.fileName]) << u.fileName;
    EXPECT_EQ(u.albumUrlName, "Published-from-Ambrel");
  }
  EXPECT_TRUE(rendered.count("city at night.jpg"));

  // The bar starts empty and then moves once per file, in order.
  std::vector<std::string> steps;
  static const std::regex step(R"(\] (\d+)/3 Publishing( \((\d+) of 3\))?)");
  for (std::sregex_iterator it(result.err.begin(), result.err.end(), step), end; it != end; ++it)
    steps.push_back((*it)[1]);
  EXPECT_EQ(steps, (std::vector<std::string>{"0", "1", "2", "3"})) << result.err;
}

struct FaultCase {
  const char* name;
  std::string path;
  Fault fault;
  const char* reason;  // part of the failure reason
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) {
  return os << c.name;
}

class PublishHostFault : public PublishHostTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PublishHostFault, FailsClearlyForTheFileItHitsAndKeepsTheRest) {
  const auto& c = GetParam();
  std::string path = c.path;
  if (path == "root") path = emulator_.rootNodeUri("alice") + "!children";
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

TEST_F(PublishHostTest, AnUnreadableFileStopsTheHostBeforePublishing) {
  auto result = run({"publish", photos_[0], (dir_.path() / "missing.jpg").string()});
  EXPECT_EQ(result.status, 1) << result;
  EXPECT_NE(result.err.find("missing.jpg: the file cannot be read"), std::string::npos) << result;
  EXPECT_TRUE(emulator_.uploads().empty());
}

}  // namespace
