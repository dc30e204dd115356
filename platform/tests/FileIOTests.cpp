/*
 * Exercises whole-file reading on real files in temporary folders. The first two tests call
 * readFileContents directly and check content, memory use, the size bound and the error codes. The
 * last one runs a table of readers, each wrapped in a lambda that turns its outcome into a string,
 * against special files made at the path that reader opens. The string is either an error text or
 * the word "read", so one pair of checks on the text serves readers that return errors and readers
 * that merely log them.
 */
#include "orvanta/platform/storage/FileIO.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "orvanta/platform/net/URLSession.h"
#include "orvanta/platform/photos/PHImageManager.h"
#include "orvanta/platform/storage/Keychain.h"
#include "orvanta/platform/storage/UserDefaults.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/testing/TestSupport.h"

namespace OrvantaPlatform {
namespace {

namespace fs = std::filesystem;
using OrvantaTesting::ScopedEnv;
using OrvantaTesting::SpecialFile;
using OrvantaTesting::TempDir;
using namespace std::chrono_literals;

// The bytes this process has read so far, or nothing without I/O accounting.
std::optional<std::uintmax_t> bytesReadByThisProcess() {
  // The file holds lines such as "rchar: 4096", so each round of the loop takes one name and one
  // number. Where it cannot be opened, the first extraction fails and the function falls through
  // to nullopt.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uintmax_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return std::nullopt;
}

TEST(FileIOTest, ReadsAWholeFileIntoMemoryOfItsSize) {
  TempDir dir;
  Data bytes;
  // The cast keeps the low eight bits, so the pattern runs through all 256 byte values before it
  // repeats, and a misplaced or lost chunk is likely to show.
  for (int i = 0; i < 100001; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
  ASSERT_TRUE(writeFileAtomically(dir / "file", bytes).ok());
  auto read = readFileContents(dir / "file", bytes.size());
  ASSERT_TRUE(read.ok()) << read.error()->debugDescription();
  EXPECT_EQ(*read, bytes);
  // A buffer grown by repeated appending would usually end with spare capacity, so equality here
  // pins one allocation of the file's size.
  EXPECT_EQ(read->capacity(), bytes.size());

  auto missing = readFileContents(dir / "missing", 10);
  EXPECT_THAT(missing, OrvantaTesting::ErrorIs(Error::kPOSIXErrorDomain, ENOENT));
}

TEST(FileIOTest, AFileLargerThanTheBoundIsRefusedBeforeItIsRead) {
  TempDir dir;
  // 64 << 20 is 67108864 bytes, that is 64 MiB.
  constexpr std::size_t kBound = std::size_t{64} << 20;
  // resize_file works on an existing file only, so an empty one is created first.
  std::ofstream(dir / "large").close();
  fs::resize_file(dir / "large", kBound + 1);  // sparse: no disk taken
  ASSERT_TRUE(writeFileAtomically(dir / "fits", Data(16, 'x')).ok());
  // The two samples enclose just the refused call. Anything else put between them would count
  // towards the difference.
  const auto before = bytesReadByThisProcess();
  auto read = readFileContents(dir / "large", kBound);
  const auto after = bytesReadByThisProcess();
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read, OrvantaTesting::ErrorIs(Error::kPOSIXErrorDomain, EFBIG));
  EXPECT_EQ(read.error()->localizedDescription(),
            "Cannot read " + (dir / "large").string() + ": File too large");
  if (before && after) {
    // The margin of 32 MiB absorbs the small reads of the accounting file itself, while reading
    // the large file up to its bound would exceed it.
    EXPECT_LT(*after - *before, kBound / 2);
  }
  // The bound is inclusive: the 16-byte file passes with a bound of 16 and is refused with 15.
  EXPECT_TRUE(readFileContents(dir / "fits", 16).ok());
  EXPECT_THAT(readFileContents(dir / "fits", 15),
              OrvantaTesting::ErrorIs(Error::kPOSIXErrorDomain, EFBIG));
}

// Each reader of whole files, given a named pipe, a device or a folder where
// it expects a file, refuses it at once with an error that names the file
// and says what it is.
TEST(FileIOTest, WholeFileReadersRefuseWhatIsNotARegularFileAtOnce) {
  // One row per reader. When fixedName is set, the special file is placed under that name and the
  // lambda uses only dir; otherwise it is named "input" and the lambda uses path.
  struct Reader {
    const char* name;
    // The file it reads in its folder, or nothing for a reader given a path.
    std::optional<std::string> fixedName;
    // Reads path in dir and gives the error it reports, or "read" when it
    // read something.
    std::function<std::string(const fs::path& dir, const fs::path& path)> read;
  };
  // Joins the messages of error records only, for readers whose result does not carry the error
  // text.
  auto loggedErrors = [](const ScopedLogCapture& log) {
    std::string text;
    for (const auto& record : log.records())
      if (record.type == LogType::Error) text += record.message + "\n";
    return text;
  };
  const Reader readers[] = {
      {"readFileContents", std::nullopt,
       [](const fs::path&, const fs::path& path) -> std::string {
         // With a bound of 1 GiB, the size limit is not what should refuse the special file.
         auto bytes = readFileContents(path, std::size_t{1} << 30);
         return bytes ? "read" : bytes.error()->localizedDescription();
       }},
      {"keychain file", "items.plist",
       [&](const fs::path& dir, const fs::path&) {
         ScopedLogCapture log;
         KeychainQuery query;
         query.service = "svc";
         auto found = Keychain::makeFile(dir)->copyMatching(query, KeychainMatchLimit::One);
         // Any status but kNotAvailable counts as "read", which contains no path and so fails the
         // checks at the end.
         return found.status == KeychainStatus::kNotAvailable ? loggedErrors(log) : "read";
       }},
      {"user defaults", "orvanta/com.example.FileIO.plist",
       [&](const fs::path& dir, const fs::path&) {
         // Points the suite's file at orvanta/com.example.FileIO.plist inside dir, which is why
         // fixedName has that value.
         ScopedEnv config("XDG_CONFIG_HOME", dir.string());
         ScopedLogCapture log;
         auto defaults = UserDefaults::suite("com.example.FileIO");
         return defaults->synchronize() ? "read" : loggedErrors(log);
       }},
      {"photo library image data", std::nullopt,
       [&](const fs::path&, const fs::path& path) {
         ScopedLogCapture log;
         const PHAsset asset(
             "asset-1", PHAssetMediaType::image,
             {PHAssetResource(PHAssetResourceType::photo, "public.jpeg", "photo.jpg", path)});
         PHImageRequestOptions options;
         // gotData is looked at straight after the request, so the handler has to run before
         // requestImageData returns.
         options.synchronous = true;
         bool gotData = false;
         PHImageManager::defaultManager().requestImageData(
             asset, options,
             [&](std::optional<Data> data, std::optional<std::string>) { gotData = bool(data); });
         return gotData ? "read" : loggedErrors(log);
       }},
      {"upload task body", std::nullopt,
       [](const fs::path&, const fs::path& path) -> std::string {
         auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration());
         // The handler holds a reference to this promise, and the wait on its future keeps the
         // promise in scope until the handler has delivered. A handler that is not called leaves
         // the wait hanging, which the time limit around the read reports.
         std::promise<ErrorPtr> failed;
         session
             ->uploadTask(URLRequest(*URL::parse("http://127.0.0.1:1/upload")),
                          URL::fileURL(path.string()),
                          [&](std::optional<Data>, std::shared_ptr<const HTTPURLResponse>,
                              ErrorPtr error) { failed.set_value(error); })
             ->resume();
         auto error = failed.get_future().get();
         return error ? error->localizedFailureReason().value_or("") : "read";
       }},
  };
  for (const auto& reader : readers) {
    for (SpecialFile kind : OrvantaTesting::kSpecialFiles) {
      TempDir dir;
      const auto path = OrvantaTesting::makeSpecialFile(
          kind, dir / reader.fixedName.value_or("input"), reader.fixedName.has_value());
      // A kind for which no path comes back is skipped, not failed.
      if (!path) continue;
      SCOPED_TRACE(std::string(reader.name) + ", " + path->string());
      std::string error;
      // Opening a pipe for reading normally blocks until a writer appears, hence the time limit.
      // The pipe's path is handed over for that kind alone; the others pass an empty path.
      EXPECT_TRUE(OrvantaTesting::returnsWithin(
          10s, [&] { error = reader.read(dir.path(), *path); },
          kind == SpecialFile::namedPipe ? *path : fs::path()))
          << "the read blocked";
      EXPECT_NE(error.find(path->string()), std::string::npos) << error;
      EXPECT_NE(error.find(OrvantaTesting::wordsFor(kind)), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace OrvantaPlatform
