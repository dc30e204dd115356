/*
 * Runs file and data providers through their handler interface against real files in an isolated
 * environment, and checks the MD5 helper beside them. Requests mostly go through one fixture
 * helper that turns the callback into an optional result, so a test can tell "no answer" from
 * "failed". A counting fake source stands behind the temporary-file provider and shows how often
 * it is asked and cleaned up. The copy tests follow one life cycle: request, repeat request,
 * clean-up call, then release of the provider, which is what deletes the copy.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "orvanta/foundation/core/CoordinatedFileProvider.h"
#include "orvanta/foundation/core/DataProvider.h"
#include "orvanta/foundation/core/FileURL.h"
#include "orvanta/foundation/core/TemporaryFileProvider.h"
#include "orvanta/foundation/core/tests/CoreTestSupport.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/Matchers.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaCore;
using OrvantaPlatform::Result;
namespace fs = std::filesystem;

namespace {

// A request holds the provider until its handler has run, so only make()
// builds one.
static_assert(
    !std::is_constructible_v<TemporaryFileProvider, std::shared_ptr<FileURLProvider>, bool>);

// GoogleTest builds a new fixture object for each test, so env_ is fresh and names such as
// input.jpg can be reused between tests.
class ProviderTest : public ::testing::Test {
 protected:
  // Replaces a file of the same name, which the digest loop relies on. The stream is a temporary,
  // so it is flushed and closed before the path is returned.
  fs::path write(const std::string& name, const std::string& contents) {
    fs::path p = env_.root() / name;
    std::ofstream(p, std::ios::binary) << contents;
    return p;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The result a provider hands to its handler, which must come before
  // getFileURL returns for every provider used here.
  static std::optional<Result<fs::path>> request(FileURLProvider& provider) {
    // Still empty on return if the handler did not run in time, so callers test the optional
    // before looking inside. The handler writes to this local by reference and must not be kept
    // for later.
    std::optional<Result<fs::path>> out;
    provider.getFileURL([&](Result<fs::path> r) {
      EXPECT_FALSE(out.has_value()) << "handler called twice";
      out.emplace(std::move(r));
    });
    return out;
  }

  OrvantaCore::testing::IsolatedEnvironment env_;
};

// Counts requests and clean-ups; fails when told to.
class FakeSource : public FileURLProvider {
 public:
  explicit FakeSource(Result<fs::path> answer) : answer_(std::move(answer)) {}
  void getFileURL(FileURLHandler handler) override {
    ++requests;
    // Gives the same answer on each call, so a repeated request shows up only in the counter.
    handler(answer_);
  }
  void cleanupFileURL() override { ++cleanups; }
  int requests = 0;
  int cleanups = 0;

 private:
  Result<fs::path> answer_;
};

}  // namespace

TEST_F(ProviderTest, PlainFileAndDataAnswerAtOnceWithThemselves) {
  auto file = write("plain.jpg", "x");
  FileURL url(file);
  auto got = request(url);
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(got->value(), file);
  // The provider does not own a plain file, so clean-up must leave it on disk.
  url.cleanupFileURL();
  EXPECT_TRUE(fs::exists(file));

  DataBlob blob({1, 2, 3});
  std::optional<Result<TypedData>> data;
  blob.getData([&](Result<TypedData> r) { data.emplace(std::move(r)); });
  ASSERT_TRUE(data && data->ok());
  EXPECT_EQ((*data)->data, (OrvantaPlatform::Data{1, 2, 3}));
  EXPECT_FALSE((*data)->type.has_value());
}

TEST_F(ProviderTest, MD5KnownAnswers) {
  std::string large;
  // 251 does not divide the 1 MiB block: 1048576 % 251 is 149, so the second block starts at 149
  // instead of 0. Blocks that were repeated or swapped would therefore change the digest. The 3
  // extra bytes leave a short last block.
  for (std::size_t i = 0; i < 2 * 1024 * 1024 + 3; ++i) large.push_back(static_cast<char>(i % 251));
  struct Case {
    std::string contents;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string(1024 * 1024, 'a'), "7202826a7791073fe2787f0c94603278"},  // one block exactly
      {large, "cd018e395af5fc4f9706657858781c1d"},                          // over two blocks
  };
  for (const auto& c : cases) {
    auto digest = md5(write("digest.bin", c.contents));
    ASSERT_THAT(digest, IsOk()) << c.digest;
    EXPECT_EQ(*digest, c.digest);
  }
}

// Keeps the two failures apart by code, so folding a missing path and a directory into one error
// breaks this test.
TEST_F(ProviderTest, MD5FailsWhenTheFileCannotBeOpenedOrRead) {
  struct Case {
    fs::path path;
    long code;
  } cases[] = {
      {env_.root() / "missing.jpg", 260},  // cannot be opened
      {env_.root(), 256},                  // opens, but reading fails
  };
  for (const auto& c : cases) {
    auto digest = md5(c.path);
    ASSERT_THAT(digest, ::testing::Not(IsOk())) << c.path;
    EXPECT_THAT(digest.error(), ErrorIs(OrvantaPlatform::Error::kCocoaErrorDomain, c.code))
        << c.path;
  }
}

TEST_F(ProviderTest, MD5RefusesWhatIsNotARegularFileAtOnce) {
  int n = 0;
  for (auto kind : OrvantaTesting::kSpecialFiles) {
    const auto path =
        *OrvantaTesting::makeSpecialFile(kind, env_.root() / ("special-" + std::to_string(++n)));
    SCOPED_TRACE(path.string());
    std::optional<Result<std::string>> digest;
    // Opening a named pipe for reading normally blocks until a writer appears, so the call runs
    // under a time limit. The pipe's path is passed along only for that kind; the others pass an
    // empty path.
    EXPECT_TRUE(OrvantaTesting::returnsWithin(
        std::chrono::seconds(10), [&] { digest.emplace(md5(path)); },
        kind == OrvantaTesting::SpecialFile::namedPipe ? path : fs::path()))
        << "the digest blocked";
    // Stays empty if md5 never returned, and the lines below dereference it.
    ASSERT_TRUE(digest);
    ASSERT_THAT(*digest, ::testing::Not(IsOk()));
    EXPECT_THAT(digest->error(), ErrorIs(OrvantaPlatform::Error::kCocoaErrorDomain, 256));
    const std::string description = digest->error()->localizedDescription();
    // The message has to name both the file and what kind of thing it is, since code 256 alone
    // also covers a failed read.
    EXPECT_NE(description.find(path.filename().string()), std::string::npos) << description;
    EXPECT_NE(description.find(OrvantaTesting::wordsFor(kind)), std::string::npos) << description;
  }
}

TEST_F(ProviderTest, TemporaryCopyIsMadeOnceAndDeletedOnRelease) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    // Written anew in each pass, because a moving provider takes the input away.
    auto input = write("input.jpg", "contents");
    auto source = std::make_shared<FakeSource>(input);
    auto provider = TemporaryFileProvider::make(source, move);

    auto first = request(*provider);
    ASSERT_TRUE(first && first->ok());
    const fs::path copy = first->value();
    EXPECT_NE(copy, input);
    EXPECT_EQ(read(copy), "contents");
    EXPECT_EQ(fs::exists(input), !move);
    // The source is cleaned up as soon as the copy exists, without waiting for the provider's own
    // clean-up or release.
    EXPECT_EQ(source->cleanups, 1);
    EXPECT_EQ(provider->temporaryFileURL(), copy);

    auto second = request(*provider);
    ASSERT_TRUE(second && second->ok());
    EXPECT_EQ(second->value(), copy);
    // The count is still 1: the second answer came from the copy already made, not from the
    // source.
    EXPECT_EQ(source->requests, 1);

    // Clean-up keeps the copy so that it can be handed out again; only dropping the last reference
    // to the provider deletes it.
    provider->cleanupFileURL();
    EXPECT_TRUE(fs::exists(copy));
    provider.reset();
    EXPECT_FALSE(fs::exists(copy));
    // The copy's parent directory has to go as well, or each release would leave an empty
    // directory behind.
    EXPECT_FALSE(fs::exists(copy.parent_path()));
  }
}

TEST_F(ProviderTest, TemporaryProviderPassesFailuresOnAndLogsItsOwn) {
  // Set up before the requests so that what they log is captured.
  OrvantaPlatform::ScopedLogCapture capture;
  auto failure = OrvantaPlatform::makeError("Test.Source", 7, "no file");
  auto failing = std::make_shared<FakeSource>(failure);
  auto provider = TemporaryFileProvider::make(failing, false);
  auto got = request(*provider);
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(got->error(), failure);  // the very same error
  EXPECT_FALSE(provider->temporaryFileURL());
  // A source that gave no file has nothing to clean up.
  EXPECT_EQ(failing->cleanups, 0);

  // An input file that is not there cannot be copied.
  auto missing = std::make_shared<FakeSource>(env_.root() / "gone.jpg");
  // Here the source succeeds with a path that does not exist, so the failure arises in the
  // provider itself and must be logged.
  auto copying = TemporaryFileProvider::make(missing, false);
  got = request(*copying);
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(got->error()->domain, OrvantaPlatform::Error::kCocoaErrorDomain);
  EXPECT_TRUE(capture.contains("Failed to create temporary file. Error: "));
  EXPECT_EQ(missing->cleanups, 0);
}

TEST_F(ProviderTest, ReleaseLogsWhenTheCopyIsAlreadyGone) {
  OrvantaPlatform::ScopedLogCapture capture;
  auto provider =
      TemporaryFileProvider::make(std::make_shared<FileURL>(write("input.jpg", "x")), false);
  auto got = request(*provider);
  ASSERT_TRUE(got && got->ok());
  // Deletes the copy behind the provider's back, so its own removal on release finds nothing. A
  // destructor returns no result, which is why the test looks in the log.
  fs::remove(got->value());
  provider.reset();
  EXPECT_TRUE(capture.contains("Failed to remove upload file from disk: "));
}

TEST_F(ProviderTest, CoordinatedProviderHandsOutTheFileInsideTheRead) {
  auto file = write("coordinated.jpg", "pixels");
  for (bool forUploading : {false, true}) {
    CoordinatedFileProvider provider(file, "com.example.upload", forUploading);
    fs::path seen;
    bool existedInside = false;
    provider.getFileURL([&](Result<fs::path> r) {
      // ASSERT leaves only this lambda. existedInside then stays false, and the check after the
      // call still fails the test.
      ASSERT_THAT(r, IsOk());
      seen = *r;
      existedInside = read(seen) == "pixels";
    });
    EXPECT_TRUE(existedInside);
    // Without uploading, the handler gets the original path. With it, the path differs and is
    // valid only while the handler runs, so a caller must finish reading before it returns.
    EXPECT_EQ(seen == file, !forUploading);
    EXPECT_EQ(fs::exists(seen), !forUploading);  // the upload copy is gone afterwards
    EXPECT_EQ(provider.fileCoordinator()->purposeIdentifier(), "com.example.upload");
  }

  CoordinatedFileProvider missing(env_.root() / "missing.jpg", "p", true);
  auto got = request(missing);
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(got->error()->code, 260);
}
