/*
 * Runs data and file downloads against an emulated download server and checks what an operation
 * holds once it has finished: bytes, error, progress, log lines and the file on disk. The fixture
 * starts the server, publishes two files and makes operations for them; a test queues one, or
 * calls it directly, and blocks until it ends. Faults belong to a server path and have to be
 * injected before the request goes out. The last test needs no server: it checks how a dependency
 * chain is flattened and searched for an executing operation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include "orvanta/foundation/networking/DataDownloadOperation.h"
#include "orvanta/foundation/networking/FileDownloadOperation.h"
#include "orvanta/foundation/networking/NetworkError.h"
#include "orvanta/foundation/networking/NetworkManager.h"
#include "orvanta/foundation/networking/OperationDependencyChain.h"
#include "orvanta/foundation/networking/tests/NetworkingTestSupport.h"
#include "orvanta/platform/concurrency/OperationQueue.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/Emulator.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/testing/TestSupport.h"
#include "orvanta/testing/areas/DownloadsArea.h"

using namespace OrvantaNetworking;
using namespace OrvantaNetworkingTesting;
using OrvantaPlatform::Data;
using OrvantaPlatform::URL;
using OrvantaTesting::DownloadsArea;
using OrvantaTesting::ErrorIs;
using OrvantaTesting::Fault;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The transfer's completion finds the operation through its shared_ptr, so
// only make() builds one.
static_assert(!std::is_constructible_v<DataDownloadOperation, URL, std::string>);
static_assert(!std::is_constructible_v<FileDownloadOperation, URL, URL, std::string>);

// An upper bound for waits that should end much sooner, so a stuck operation fails its test
// instead of hanging the run.
constexpr auto kWait = 10s;

// Reads in binary mode so that no line-end conversion can change the bytes. A file that cannot be
// opened gives an empty string, the same as an empty file.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string text(const std::optional<Data>& data) {
  return data ? std::string(data->begin(), data->end()) : std::string("<none>");
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here also keeps the test body from running, so no test goes on without a
    // server.
    ASSERT_TRUE(emulator_.ok()) << emulator_.startError();
    emulator_.applyEnvironment();
    photo_ = std::string(200 * 1024, '\0');
    // The bytes repeat only every 251 positions (0, 31, 62, ... 248, 28, ...), which does not line
    // up with power-of-two block sizes, so a lost or swapped block shows up. The zero bytes also
    // catch code that treats the content as a C string.
    for (std::size_t i = 0; i < photo_.size(); ++i) photo_[i] = static_cast<char>(i * 31 % 251);
    emulator_.withArea<DownloadsArea>([&](DownloadsArea& area) {
      area.setFile("photo.jpg", photo_, "image/jpeg");
      area.setFile("notes/today.txt", "milk, eggs\n", "text/plain");
    });
  }

  // The result of parse() is dereferenced unchecked, so the area has to supply a well-formed URL
  // for the name.
  URL url(const std::string& name) {
    std::string text;
    emulator_.withArea<DownloadsArea>([&](DownloadsArea& area) { text = area.url(name); });
    return *URL::parse(text);
  }
  // Faults and the request log go by path alone, while the operations need the full URL from
  // url().
  std::string path(const std::string& name) { return DownloadsArea::kPathPrefix + name; }

  std::shared_ptr<DataDownloadOperation> dataDownload(const std::string& name) {
    return DataDownloadOperation::make(url(name), "tag");
  }
  std::shared_ptr<FileDownloadOperation> fileDownload(const std::string& name,
                                                      const fs::path& destination) {
    return FileDownloadOperation::make(url(name), URL::fileURL(destination.string()), "tag");
  }

  // The assertion returns from this helper only. After a timeout the test is marked as failed, but
  // the caller's next lines still run.
  void run(const OrvantaPlatform::OperationPtr& op) {
    queue_.addOperation(op);
    ASSERT_TRUE(op->waitUntilFinished(kWait));
  }

  // Members are destroyed in reverse order, so the queue goes before the directory and the server
  // that its operations use.
  OrvantaTesting::Emulator emulator_;
  OrvantaTesting::TempDir dir_;
  OrvantaPlatform::OperationQueue queue_;
  std::string photo_;
};

}  // namespace

TEST_F(DownloadTest, DataDownloadKeepsTheBytes) {
  auto op = dataDownload("photo.jpg");
  // No progress at all before the start, not 0: CancelEndsAStalledTransferPromptlyAndOnce relies
  // on this to see that a transfer has begun.
  EXPECT_EQ(op->progress(), std::nullopt);
  EXPECT_EQ(op->info(), OrvantaNetworking::AnyHashable("tag"));
  run(op);
  EXPECT_EQ(text(op->data()), photo_);
  EXPECT_EQ(op->error(), nullptr);
  EXPECT_EQ(op->progress(), 1.0);
  // Preparing a retry drops the bytes but does not move the operation back to an earlier state.
  op->prepareForRetry();
  EXPECT_EQ(op->data(), std::nullopt);
  EXPECT_EQ(op->state(), AsynchronousOperation::OperationState::finished);
}

TEST_F(DownloadTest, FileDownloadWritesAndReplacesTheDestination) {
  const auto fresh = dir_ / "fresh.jpg";
  auto first = fileDownload("photo.jpg", fresh);
  run(first);
  EXPECT_EQ(first->error(), nullptr);
  EXPECT_TRUE(first->success());
  EXPECT_EQ(readFile(fresh), photo_);

  // The old text has 47 bytes and the new one 11, so overwriting in place without cutting the file
  // would leave a visible tail.
  const auto existing = dir_ / "today.txt";
  OrvantaTesting::writeFile(existing, "old contents that are longer than the new ones\n");
  auto second = fileDownload("notes/today.txt", existing);
  run(second);
  EXPECT_EQ(second->error(), nullptr);
  EXPECT_EQ(readFile(existing), "milk, eggs\n");
  // The two entries are fresh.jpg and today.txt; a third would be a leftover of the download.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2)
      << "no temporary file is left behind";

  // For a file download the retry also removes the file that was written, so no earlier result can
  // pass for the new one.
  second->prepareForRetry();
  EXPECT_FALSE(second->success());
  EXPECT_FALSE(fs::exists(existing));
}

TEST_F(DownloadTest, MissingDestinationFolderFailsWithTheFileError) {
  OrvantaPlatform::ScopedLogCapture logs;
  // The server can deliver the photo, so the failure comes from the missing folder, which the
  // download does not create.
  auto op = fileDownload("photo.jpg", dir_ / "missing" / "photo.jpg");
  run(op);
  EXPECT_THAT(op->error(), ErrorIs("NSCocoaErrorDomain", 4));
  EXPECT_FALSE(op->success());
  EXPECT_EQ(logs.count("Unable to write destination file"), 1u);
}

// An error answer never passes for the file: a data download keeps the page
// but fails, and a file download leaves the destination alone.
TEST_F(DownloadTest, HttpErrorStatusIsAFailure) {
  struct Row {
    const char* name;
    std::string file;
    // Without a fault the server's own answer is used, which is a 404 for a file that was not
    // published.
    std::optional<Fault> fault;
    int status;
  };
  const Row rows[] = {
      {"no such file", "absent.jpg", std::nullopt, 404},
      {"service unavailable", "photo.jpg", Fault::withStatus(503, "busy"), 503},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Makes each row independent of the one before it.
    emulator_.clearFaults();
    if (row.fault) emulator_.injectFault(path(row.file), *row.fault);
    // Captured anew for each row, so the counts of one below are per row and not running totals.
    OrvantaPlatform::ScopedLogCapture logs;

    auto data = dataDownload(row.file);
    run(data);
    EXPECT_THAT(data->error(), ErrorIs(NetworkError::unknownServerError));
    // The matcher above does not stop the test when it fails, so the pointer is checked before it
    // is dereferenced.
    ASSERT_TRUE(data->error());
    EXPECT_EQ(data->error()->userInfo.at(DownloadOperation::kHTTPStatusCodeKey),
              std::to_string(row.status));
    EXPECT_TRUE(data->data()) << "the answer's body is kept";
    EXPECT_EQ(logs.count("Unable to download data"), 1u);

    const auto destination = dir_ / "kept.jpg";
    OrvantaTesting::writeFile(destination, "the earlier download");
    // Uses the same fault as the data download above, so an injected fault has to outlast one
    // request.
    auto file = fileDownload(row.file, destination);
    run(file);
    EXPECT_THAT(file->error(), ErrorIs(NetworkError::unknownServerError));
    EXPECT_EQ(readFile(destination), "the earlier download");
    EXPECT_EQ(logs.count("Unable to download file"), 1u);
  }
}

TEST_F(DownloadTest, TransferFailuresKeepTheDestination) {
  OrvantaPlatform::ScopedLogCapture logs;
  // Goes to a port where no server is expected, so the connection itself fails. There is no answer
  // and hence no data, unlike an error status, whose body is kept.
  auto unreachable =
      DataDownloadOperation::make(*URL::parse("https://127.0.0.1:1/photo.jpg"), "tag");
  run(unreachable);
  EXPECT_EQ(unreachable->data(), std::nullopt);
  EXPECT_THAT(unreachable->error(), ErrorIs("NSURLErrorDomain", -1004));
  EXPECT_EQ(logs.count("Unable to download data"), 1u);

  emulator_.injectFault(path("photo.jpg"), Fault::ofKind(Fault::Kind::Drop));
  const auto destination = dir_ / "kept.jpg";
  OrvantaTesting::writeFile(destination, "the earlier download");
  auto dropped = fileDownload("photo.jpg", destination);
  run(dropped);
  // Only the presence of an error is checked, not its domain or code.
  EXPECT_TRUE(dropped->error());
  EXPECT_EQ(readFile(destination), "the earlier download");
  EXPECT_EQ(logs.count("Unable to download file"), 1u);
}

TEST_F(DownloadTest, StallEndsWithTheTimeOut) {
  emulator_.injectFault(path("photo.jpg"), Fault::delayed(2s));
  auto op = dataDownload("photo.jpg");
  // The timeout of 0.3 is far below the 2 s delay. An end before 1.8 s therefore shows that the
  // timeout ended the transfer and not the late answer.
  op->setTimeoutInterval(0.3);
  const auto started = std::chrono::steady_clock::now();
  run(op);
  EXPECT_THAT(op->error(), ErrorIs("NSURLErrorDomain", -1001));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1800ms);
}

TEST_F(DownloadTest, CancelEndsAStalledTransferPromptlyAndOnce) {
  emulator_.injectFault(path("photo.jpg"), Fault::delayed(4s));
  const auto destination = dir_ / "photo.jpg";
  auto op = fileDownload("photo.jpg", destination);
  // Atomic because the completion block can run on another thread, and polled below because the
  // wait may return before the block has run.
  std::atomic<int> completions{0};
  op->setCompletionBlock([&] { ++completions; });
  queue_.addOperation(op);
  // Progress gets a value once the transfer is under way, so the cancel below meets a live
  // transfer and not a queued operation.
  ASSERT_TRUE(OrvantaTesting::eventually([&] { return op->progress().has_value(); }));
  std::this_thread::sleep_for(200ms);  // the request reaches the stalled server
  const auto cancelled = std::chrono::steady_clock::now();
  op->cancel();
  ASSERT_TRUE(op->waitUntilFinished(kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1500ms);
  EXPECT_THAT(op->error(), ErrorIs("NSURLErrorDomain", -999));
  EXPECT_FALSE(op->success());
  EXPECT_TRUE(OrvantaTesting::eventually([&] { return completions == 1; }));
  // Cancelling a finished operation must not run its completion block again.
  op->cancel();
  EXPECT_EQ(completions, 1);
}

// A cancel that lands after start() looked but before the transfer exists:
// the transfer is cancelled as soon as it is stored, and nothing is fetched.
TEST_F(DownloadTest, CancelBeforeTheTransferExistsFetchesNothing) {
  auto op = dataDownload("photo.jpg");
  op->cancel();
  // Calling main() directly leaves out start(), which would have noticed the cancel, and so
  // recreates the late cancel without a race.
  op->main();
  ASSERT_TRUE(op->waitUntilFinished(kWait));
  EXPECT_THAT(op->error(), ErrorIs("NSURLErrorDomain", -999));
  EXPECT_EQ(op->data(), std::nullopt);
  for (const auto& request : emulator_.requests()) EXPECT_NE(request.path, path("photo.jpg"));
}

TEST_F(DownloadTest, ManagerSchedulesDownloadsByTheirChangeableKind) {
  auto manager = NetworkManager::make(
      OrvantaPlatform::FakeReachability::make(OrvantaPlatform::NetworkConnection::wifi),
      std::make_shared<PlatformPowerManager>(
          std::make_shared<OrvantaPlatform::FakePowerMonitor>()));
  auto op = dataDownload("notes/today.txt");
  EXPECT_EQ(op->identifier(), "DataDownloadOperation");
  // The identifier belongs to the class, so the operation made earlier reports the new name as
  // well. It is put back below because later tests in this process share it.
  DataDownloadOperation::setTypeIdentifier("NotesDownload");
  EXPECT_EQ(op->identifier(), "NotesDownload");
  manager->add(op);
  ASSERT_TRUE(op->waitUntilFinished(kWait));
  EXPECT_EQ(text(op->data()), "milk, eggs\n");
  DataDownloadOperation::setTypeIdentifier("DataDownloadOperation");
  EXPECT_EQ(FileDownloadOperation::typeIdentifier(), "FileDownloadOperation");
}

TEST(DependencyChain, FlattensDepthFirstAndSeesAnyExecutingOperation) {
  auto a = std::make_shared<TestOperation>();
  auto b = std::make_shared<TestOperation>();
  // The last argument keeps the operation executing after start() until complete() is called.
  auto c = std::make_shared<TestOperation>(OrvantaNetworking::AnyHashable(),
                                           RunnableConditions::alwaysRun(), false);
  using Chain = std::vector<OrvantaPlatform::OperationPtr>;
  EXPECT_EQ(flattenedDependencyChain(a), (Chain{a}));
  a->addDependency(b);
  a->addDependency(c);
  b->addDependency(c);
  // c is listed twice, once below b and once as a's own dependency: the list follows paths and
  // does not remove duplicates.
  EXPECT_EQ(flattenedDependencyChain(a), (Chain{a, b, c, c}));
  EXPECT_EQ(flattenedDependencyChain(b), (Chain{b, c}));

  EXPECT_FALSE(dependencyChainIsExectuting(a));
  c->start();
  EXPECT_TRUE(dependencyChainIsExectuting(a));
  EXPECT_TRUE(dependencyChainIsExectuting(c));
  c->complete();
  EXPECT_FALSE(dependencyChainIsExectuting(a));

  // A cycle is followed once around.
  auto d = std::make_shared<TestOperation>();
  c->addDependency(d);
  d->addDependency(b);
  // The path b, c, d leads back to b and stops there, so b is not listed again.
  EXPECT_EQ(flattenedDependencyChain(b), (Chain{b, c, d}));
  // Opens the ring before the operations go out of scope, so they are not left depending on each
  // other.
  d->removeDependency(b);
}
