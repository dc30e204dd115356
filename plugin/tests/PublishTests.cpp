// The publishing task in process, against the local emulator: where the files
// land, how the host hears about progress and failures, what reaches the
// analytics collector, and how many uploads run at once.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "orvanta/foundation/core/FileURL.h"
#include "orvanta/plugin/OVAXPluginError.h"
#include "orvanta/plugin/OVUploadManager.h"
#include "orvanta/plugin/tests/PluginTestSupport.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/uploading/FileUploadOperation.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace AmbrelPlugins;
using namespace OrvantaAmbrelPlugin;
using namespace OrvantaAmbrelPluginTest;
using OrvantaCore::TQNetworking;
using OrvantaPlatform::Value;
using OrvantaTesting::Fault;
namespace fs = std::filesystem;

namespace {

// Publishes generated files through the plug-in and then compares what came back with what was
// recorded: the result or error of the call, the progress calls gathered under a mutex, and the
// emulator's own lists of uploads, requests, nodes and analytics events. Faults injected before
// the publish slow down, refuse or break the service's answers. A token has to be stored first, or
// the start checks refuse the task. Analytics events, and after a short wait also uploads and
// progress calls, can come in once the call has returned, so tests poll for them.
constexpr const char* kAlbumUrlName = "Published-from-Ambrel";
// The code that expectPublishingFailed demands for a publish that started and then lost files; the
// start checks have codes of their own.
constexpr long kPublishingFailedCode = 7;

// The arguments of one progress callback, kept so that a test can check their number and order
// afterwards.
struct ProgressCall {
  unsigned long done;
  unsigned long total;
  std::string message;
};

class PublishTest : public PluginEmulatorTest {
 protected:
  void SetUp() override {
    PluginEmulatorTest::SetUp();
    if (HasFatalFailure()) return;
    // Without a stored token a publish ends with notLoggedIn before it looks at the files.
    storeTokenFor("alice");
  }

  // count files of distinct content and size.
  std::vector<std::string> makeFiles(int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      fs::path path = files_.path() / ("photo " + std::to_string(i + 1) + ".jpg");
      std::ofstream out(path, std::ios::binary);
      // Both length and content depend on the index: the second file has 1400 bytes and begins 7,
      // 38, 69, while the first has 700 and begins 0, 31, 62. Two files mixed up on the way would
      // therefore show in their MD5.
      for (int k = 0; k < 700 * (i + 1); ++k) out.put(static_cast<char>((k * 31 + i * 7) & 0xFF));
      paths.push_back(path.string());
    }
    return paths;
  }

  AXFileHandlingPluginTaskPtr taskFor(std::vector<std::string> paths) {
    return std::make_shared<AXFileHandlingPluginTask>(OVAXPlugin::publishAction(),
                                                      std::move(paths));
  }

  OrvantaPlatform::Result<std::shared_ptr<AXPluginActionPublishResult>> publish(
      OVAXPlugin& plugin, const AXFileHandlingPluginTaskPtr& task) {
    // The call returns when the host's wait ends, which can be before the last upload does. The
    // callback holds this fixture, so a test that returns early must wait for the outstanding
    // calls before it ends.
    return plugin.startPublishingTask(
        task, [this](const AXPluginTaskPtr&, unsigned long done, unsigned long total,
                     const std::string& message) {
          // Callbacks can come from another thread while the test reads the list.
          std::lock_guard lock(progressMutex_);
          progress_.push_back({done, total, message});
        });
  }

  std::vector<ProgressCall> progress() {
    // The caller gets a copy made under the lock, so it can go through it while further calls
    // arrive.
    std::lock_guard lock(progressMutex_);
    return progress_;
  }

  // The collector's structured events of a category, as "Action" or
  // "Action|label|property".
  std::vector<std::string> events(const std::string& category) const {
    std::vector<std::string> out;
    for (const auto& e : emulator_.analyticsEvents()) {
      if (e.getString("se_ca") != category) continue;
      std::string text = e.getString("se_ac").value_or("");
      // An event without a label is the bare action, such as "Start"; with one it has three parts,
      // and a missing property leaves the last part empty.
      if (auto label = e.getString("se_la"))
        text += "|" + *label + "|" + e.getString("se_pr").value_or("");
      out.push_back(text);
    }
    return out;
  }
  std::size_t eventCount(const std::string& category, const std::string& action) const {
    auto all = events(category);
    // Only the part before the first bar is compared, so "Error|x|0" counts as "Error". Without a
    // bar, find gives npos and substr keeps the whole text.
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& e) { return e.substr(0, e.find('|')) == action; });
  }

  std::vector<Value> albums() const {
    std::vector<Value> out;
    for (const auto& node : emulator_.nodesOf("alice"))
      if (node.getString("Type") == "Album") out.push_back(node);
    return out;
  }

  // The path is compared by its end: "!children" alone matches the children of any node, while the
  // root's URI in front of it narrows the count to the root.
  std::size_t answeredWith(const std::string& method, const std::string& pathSuffix,
                           int status) const {
    std::size_t n = 0;
    for (const auto& r : emulator_.requests())
      if (r.method == method && r.path.ends_with(pathSuffix) && r.status == status) ++n;
    return n;
  }

  void expectPublishingFailed(const OrvantaPlatform::ErrorPtr& error,
                              const std::string& description, const std::string& reasonPart) {
    // This check leaves only the helper; the caller goes on with its own expectations.
    ASSERT_TRUE(error);
    // Domain, code and description have to match exactly, but the reason only has to contain the
    // given part, as more text may surround it.
    EXPECT_THAT(error, ErrorIs("OrvantaAmbrelPlugin.OVAXPluginError", kPublishingFailedCode));
    EXPECT_EQ(error->localizedDescription(), description);
    EXPECT_NE(error->localizedFailureReason().value_or("").find(reasonPart), std::string::npos)
        << error->localizedFailureReason().value_or("(none)");
  }

  TempDir files_;
  // Guards progress_, which the callback writes and progress() copies.
  std::mutex progressMutex_;
  std::vector<ProgressCall> progress_;
};

TEST_F(PublishTest, ABatchLandsByteIdenticalInOneAlbumWithAtMostFourUploadsAtOnce) {
  auto& plugin = makePlugin();
  // Slow uploads, so that they overlap.
  emulator_.injectFault("/", Fault::delayed(std::chrono::milliseconds(150)).forMethod("PUT"));

  std::atomic<bool> sampling{true};
  std::atomic<int> mostAtOnce{0};
  std::thread sampler([&] {
    const auto& queue = plugin.uploadManager()->uploadOperationQueue();
    while (sampling) {
      int running = 0;
      // The queue also holds the node creations, so the cast picks out the file uploads, and of
      // these only the ones executing now are counted.
      for (const auto& op : queue->operations())
        if (dynamic_cast<OrvantaUploading::FileUploadOperation*>(op.get()) && op->isExecuting())
          ++running;
      // Only the sampler writes this maximum, so a separate load and store lose nothing; the
      // atomic is for the test's read.
      mostAtOnce = std::max(mostAtOnce.load(), running);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto paths = makeFiles(8);
  auto result = publish(plugin, taskFor(paths));
  // The flag has to fall before the join, or the sampler would loop for ever. The join comes
  // before the first ASSERT, because returning from the test with a joinable thread would
  // terminate the process.
  sampling = false;
  sampler.join();

  ASSERT_TRUE(result.ok()) << result.error()->localizedDescription() << " "
                           << result.error()->localizedFailureReason().value_or("");
  EXPECT_EQ((*result)->message(), "Publishing to Orvanta complete!");
  EXPECT_EQ((*result)->url(), "https://orvanta.com");
  EXPECT_LE(mostAtOnce.load(), 4);
  // The lower bound shows that uploads did overlap; without it, a queue running one at a time
  // would also satisfy the limit of four.
  EXPECT_GE(mostAtOnce.load(), 2);

  // Every file once, byte for byte, in the one album under the root node.
  auto uploads = emulator_.uploads();
  ASSERT_EQ(uploads.size(), paths.size());
  for (const auto& path : paths) {
    const std::string name = fs::path(path).filename().string();
    // Uploads running side by side land in no fixed order, so each is looked up by its name.
    auto it = std::find_if(uploads.begin(), uploads.end(),
                           [&](const auto& u) { return u.fileName == name; });
    ASSERT_NE(it, uploads.end()) << name;
    EXPECT_EQ(it->md5, *OrvantaCore::md5(path)) << name;
    EXPECT_EQ(it->albumUrlName, kAlbumUrlName);
  }
  auto made = albums();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].getString("Name"), "Published from Ambrel");
  EXPECT_EQ(made[0].getString("Privacy"), "Private");
  const std::string root = emulator_.rootNodeUri("alice");
  // Each file asks for the album by itself. For 8 files one request creates it (201) and the other
  // 7 are told that it exists (409), yet their uploads still reach it.
  EXPECT_EQ(answeredWith("POST", root + "!children", 201), 1u);
  EXPECT_EQ(answeredWith("POST", root + "!children", 409), paths.size() - 1);

  // One progress call per file, counting up.
  auto calls = progress();
  ASSERT_EQ(calls.size(), paths.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The calls must arrive in counting order although the uploads end in any order: the first
    // says 1 of 8, the last 8 of 8.
    EXPECT_EQ(calls[i].done, i + 1);
    EXPECT_EQ(calls[i].total, paths.size());
    EXPECT_EQ(calls[i].message, "Publishing (" + std::to_string(i + 1) + " of 8)");
  }

  ASSERT_TRUE(eventually([&] { return eventCount("Upload", "Complete") == paths.size(); }));
  EXPECT_EQ(eventCount("Upload", "Queue Upload"), paths.size());
  EXPECT_EQ(eventCount("Upload", "Error"), 0u);
  // One event stands for the whole batch, with the number of files as its value, while the
  // "Upload" events come once per file.
  EXPECT_EQ(events("Publish"), std::vector<std::string>{"Start"});
  for (const auto& e : emulator_.analyticsEvents())
    if (e.getString("se_ca") == "Publish") {
      EXPECT_EQ(e.getString("se_va"), "8");
    }
}

// Each file's upload is waited for without a thread of its own, and files
// are set up as earlier ones end: threads and queued operations stay few
// however many files a task has (limits generous, for a loaded machine).
TEST_F(PublishTest, ManyFilesNeedNeitherAThreadEachNorAllTheirOperationsAtOnce) {
  auto& plugin = makePlugin();
  emulator_.injectFault("/", Fault::delayed(std::chrono::milliseconds(10)).forMethod("PUT"));
  // Reads the process's thread count from Linux's proc file system. The 8 skips "Threads:", and
  // stoi passes over the white space after it; if no such line is found the count is 0.
  auto threads = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return 0;
  };
  constexpr int kFiles = 120;
  const auto paths = makeFiles(kFiles);
  // Taken after the plug-in is made but before the sampler starts, so the sampler itself is part
  // of the measured growth.
  const int before = threads();
  std::atomic<bool> sampling{true};
  std::atomic<int> mostThreads{0};
  std::atomic<std::size_t> mostQueued{0};
  std::thread sampler([&] {
    const auto& queue = plugin.uploadManager()->uploadOperationQueue();
    while (sampling) {
      mostThreads = std::max(mostThreads.load(), threads());
      mostQueued = std::max(mostQueued.load(), queue->operationCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto result = publish(plugin, taskFor(paths));
  sampling = false;
  sampler.join();
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(emulator_.uploads().size(), static_cast<std::size_t>(kFiles));
  EXPECT_LT(mostThreads.load() - before, 60);         // a thread per file: 120 more
  // The bound allows 16 files in flight, thus 32 operations; queueing all 120 files at once would
  // give 240.
  EXPECT_LE(mostQueued.load(), std::size_t{2 * 16});  // two operations per file in flight
}

TEST_F(PublishTest, AFullAlbumSendsTheFilesToItsOverflow) {
  ASSERT_FALSE(emulator_.addNode("alice", "Album", "Published from Ambrel", kAlbumUrlName).empty());
  // The album exists and is full before the first file, so both files go to "-02": its count ends
  // at 2 while the first album stays at 5000.
  ASSERT_TRUE(emulator_.setAlbumImageCount("alice", kAlbumUrlName, 5000));
  auto& plugin = makePlugin();
  auto result = publish(plugin, taskFor(makeFiles(2)));
  ASSERT_THAT(result, IsOk());

  auto uploads = emulator_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& u : uploads) EXPECT_EQ(u.albumUrlName, std::string(kAlbumUrlName) + "-02");
  EXPECT_EQ(emulator_.albumImageCount("alice", kAlbumUrlName), 5000);
  EXPECT_EQ(emulator_.albumImageCount("alice", std::string(kAlbumUrlName) + "-02"), 2);
}

// A failed file: the others still upload and still count on the host's
// progress, the host's call fails and says how many files did not make it
// and why.
TEST_F(PublishTest, AFailedFileFailsTheCallAndTheOthersStillUpload) {
  // The refusal comes with status 200 and is found only in the body. Its message is "full", yet
  // the reason expected below is worded differently, so the text belongs to code 63 and is not the
  // service's message. The fault is used up by one PUT, whichever file sends it.
  emulator_.injectFault(
      "/", Fault::withStatus(
               200, R"({"stat":"fail","method":"orva.images.upload","code":63,"message":"full"})")
               .forMethod("PUT")
               .once());
  // The others land after the failure was taken.
  emulator_.injectFault("/", Fault::delayed(std::chrono::milliseconds(300)).forMethod("PUT"));
  auto& plugin = makePlugin();
  auto result = publish(plugin, taskFor(makeFiles(3)));

  ASSERT_THAT(result, ::testing::Not(IsOk()));
  expectPublishingFailed(result.error(), "1 of 3 files was not published to Orvanta.",
                         "the service refused the file: Album is at maximum capacity (code 63)");
  EXPECT_EQ(emulator_.uploads().size(), 2u);
  auto calls = progress();
  // A failed file makes no progress call but stays in the total, so the count ends at 2 of 3.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls.back().done, 2u);
  EXPECT_EQ(calls.back().total, 3u);
  EXPECT_EQ(calls.back().message, "Publishing (2 of 3)");
  ASSERT_TRUE(eventually([&] { return eventCount("Upload", "Error") == 1; }));
  for (const auto& e : events("Upload"))
    if (e.starts_with("Error|")) {
      EXPECT_TRUE(e.ends_with("|0")) << e;  // terminalError's code
    }
  EXPECT_TRUE(eventually([&] { return eventCount("Upload", "Complete") == 2; }));
  EXPECT_TRUE(TQNetworking::token());
}

TEST_F(PublishTest, AFailedRootNodeFetchIsAFailure) {
  // The fault is not limited to one request, so a repeated fetch fails too. Both files need the
  // root folder and are lost with it, before any upload or progress call.
  emulator_.injectFault("/api/v2!authuser", Fault::withStatus(500));
  auto& plugin = makePlugin();
  auto result = publish(plugin, taskFor(makeFiles(2)));
  ASSERT_THAT(result, ::testing::Not(IsOk()));
  expectPublishingFailed(
      result.error(), "2 of 2 files were not published to Orvanta.",
      "root folder could not be fetched: the service's answer could not be used.");
  EXPECT_TRUE(emulator_.uploads().empty());
  EXPECT_TRUE(progress().empty());
}

TEST_F(PublishTest, ACancelledTaskCancelsEveryFileWithoutProgress) {
  auto& plugin = makePlugin();
  auto task = taskFor(makeFiles(3));
  // Cancelled before the publish begins, so the task reaches the plug-in in that state and no file
  // gets as far as asking for the album: neither a 201 nor a 409 is recorded.
  task->setCancelled(true);
  auto result = publish(plugin, task);
  ASSERT_THAT(result, ::testing::Not(IsOk()));
  expectPublishingFailed(result.error(), "3 of 3 files were not published to Orvanta.",
                         "Publishing was cancelled.");
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(emulator_.uploads().empty());
  EXPECT_EQ(answeredWith("POST", "!children", 201) + answeredWith("POST", "!children", 409), 0u);
  EXPECT_TRUE(eventually([&] { return eventCount("Upload", "Cancelled") == 3; }));
}

TEST_F(PublishTest, TheHostsWaitEndsInTimeWhileTheUploadsGoOn) {
  emulator_.injectFault("/", Fault::delayed(std::chrono::milliseconds(800)).forMethod("PUT"));
  auto o = options();
  // The wait of 100 ms is far shorter than the 800 ms each upload is held back, so the call has to
  // return before an upload can land; the 700 ms limit below tells the two apart.
  o.publishWait = std::chrono::milliseconds(100);
  auto& plugin = makePlugin(o);
  const auto started = std::chrono::steady_clock::now();
  auto result = publish(plugin, taskFor(makeFiles(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
  ASSERT_THAT(result, ::testing::Not(IsOk()));
  expectPublishingFailed(result.error(), "2 of 2 files were not published to Orvanta.",
                         "did not finish in time");
  EXPECT_TRUE(eventually([&] { return emulator_.uploads().size() == 2; }));
  // Progress is still reported after the call has failed. Waiting for both calls also keeps the
  // fixture alive until the callback is done with it.
  EXPECT_TRUE(eventually([&] { return progress().size() == 2; }));
}

// The start checks, in order; none of them sends an event.
TEST_F(PublishTest, StartChecksFailBeforeAnyEvent) {
  auto& plugin = makePlugin();
  auto other = std::make_shared<AXPluginAction>("Publish elsewhere");
  struct Case {
    const char* name;
    AXFileHandlingPluginTaskPtr task;
    bool signedIn;
    OVAXPluginError::Case expected;
  };
  // The cases overlap on purpose to fix the order of the checks. The first has no token, a foreign
  // action and no files, and must report the token; the second adds the token and must report the
  // action, although files are still lacking.
  const Case cases[] = {
      {"no token", std::make_shared<AXFileHandlingPluginTask>(other, std::nullopt), false,
       OVAXPluginError::Case::notLoggedIn},
      {"another action", std::make_shared<AXFileHandlingPluginTask>(other, std::nullopt), true,
       OVAXPluginError::Case::invalidAction},
      {"no files",
       std::make_shared<AXFileHandlingPluginTask>(OVAXPlugin::publishAction(), std::nullopt), true,
       OVAXPluginError::Case::invalidTaskFiles},
      {"empty list", taskFor({}), true, OVAXPluginError::Case::invalidTaskFiles},
  };
  // Kept aside because the first case clears the stored token and the later ones need it back.
  const auto token = TQNetworking::token();
  for (const auto& c : cases) {
    TQNetworking::setToken(c.signedIn ? token : std::nullopt);
    auto result = publish(plugin, c.task);
    ASSERT_THAT(result, ::testing::Not(IsOk())) << c.name;
    EXPECT_EQ(result.error()->code, static_cast<long>(c.expected)) << c.name;
    EXPECT_EQ(result.error()->localizedDescription(), OVAXPluginError(c.expected).description())
        << c.name;
  }
  // "Upload" "Start" is sent by nothing else: once it has arrived, an event
  // of the checks would have too.
  analytics_->trackUpload(OVAnalytics::UploadAction::start, std::nullopt, 0);
  ASSERT_TRUE(eventually([&] { return eventCount("Upload", "Start") == 1; }));
  // Leaves time for an event that was overtaken by the marker event to arrive before the counts
  // are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(events("Publish").empty());
  EXPECT_EQ(eventCount("Upload", "Queue Upload"), 0u);
  EXPECT_TRUE(emulator_.uploads().empty());
}

}  // namespace
