/*
 * Checks that FileCoordinator makes a reader wait for a writer of the same file, and that reading
 * for upload hands out a temporary copy or fails before the accessor runs. The fixture gives each
 * test its own directory, and the exclusion test steers its threads with promises so that the
 * writer is known to be inside its accessor.
 */
#include "orvanta/platform/storage/FileCoordinator.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include "orvanta/testing/Matchers.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaPlatform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class FileCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the X characters, so the string must be writable and holds
    // the directory's path afterwards.
    std::string templ = (fs::temp_directory_path() / "coordinator-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& contents) {
    fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the contents are in the file
    // before its path is returned.
    std::ofstream(p, std::ios::binary) << contents;
    return p;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
};

}  // namespace

TEST_F(FileCoordinatorTest, WriterExcludesReadersOfTheSamePathOnly) {
  auto file = write("a.txt", "x");
  auto other = write("b.txt", "y");
  FileCoordinator coordinator("test");
  // The first promise tells that the writer has entered its accessor, the second keeps it there.
  std::promise<void> writing, release;
  auto released = release.get_future().share();
  std::thread writer([&] {
    coordinator.coordinateWriting(file, [&](const fs::path&) {
      writing.set_value();
      released.wait();
    });
  });
  // Without this wait the reader could get in before the writer, and the checks would show
  // nothing.
  writing.get_future().wait();

  // Another path is not held up.
  bool otherRead = false;
  // Runs on the test's own thread while the writer is still held, so it returns only if the two
  // paths do not share a lock. A null result means success.
  EXPECT_EQ(coordinator.coordinateReading(other, FileCoordinator::ReadingOptions::none,
                                          [&](const fs::path& p) { otherRead = p == other; }),
            nullptr);
  EXPECT_TRUE(otherRead);

  // The same file, spelled differently, waits for the writer.
  std::atomic<bool> read{false};
  std::thread reader([&] {
    // A second coordinator with the same purpose identifier has to wait too, so the exclusion is
    // not tied to one object.
    FileCoordinator(coordinator.purposeIdentifier())
        .coordinateReading(dir_ / "." / "a.txt", FileCoordinator::ReadingOptions::none,
                           [&](const fs::path&) { read = true; });
  });
  // Gives the reader time to reach the coordinator. A reader that starts late leaves read false as
  // well, so slow scheduling cannot fail the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(read);
  // Must come before the joins, since both threads end only once the writer is let go.
  release.set_value();
  reader.join();
  writer.join();
  EXPECT_TRUE(read);
}

TEST_F(FileCoordinatorTest, ForUploadingHandsOutACopyRemovedAfterwards) {
  auto file = write("photo.jpg", "image bytes");
  FileCoordinator coordinator;
  fs::path seen;
  std::string contents;
  auto error = coordinator.coordinateReading(file, FileCoordinator::ReadingOptions::forUploading,
                                             [&](const fs::path& p) {
                                               seen = p;
                                               // The contents are taken inside the accessor because
                                               // the copy is gone when coordinateReading returns.
                                               contents = read(p);
                                             });
  ASSERT_EQ(error, nullptr);
  EXPECT_NE(seen, file);
  // The copy lies elsewhere but keeps the file name.
  EXPECT_EQ(seen.filename(), "photo.jpg");
  EXPECT_EQ(contents, "image bytes");
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(FileCoordinatorTest, ForUploadingFailsWithoutCallingTheAccessor) {
  struct Case {
    fs::path path;
    // A missing file gives 260, while a directory, which does exist, gives 256.
    long code;
  } cases[] = {{dir_ / "missing.jpg", 260}, {dir_, 256}};
  FileCoordinator coordinator;
  for (const auto& c : cases) {
    bool called = false;
    auto error =
        coordinator.coordinateReading(c.path, FileCoordinator::ReadingOptions::forUploading,
                                      [&](const fs::path&) { called = true; });
    ASSERT_NE(error, nullptr) << c.path;
    EXPECT_THAT(error, ErrorIs(Error::kCocoaErrorDomain, c.code)) << c.path;
    EXPECT_FALSE(called);
  }
}
