#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <set>

#include "orvanta/foundation/core/FailableDecodable.h"
#include "orvanta/foundation/core/FileManager.h"
#include "orvanta/foundation/core/Perishable.h"
#include "orvanta/foundation/core/StringExtensions.h"
#include "orvanta/foundation/core/UserDefaultsExtensions.h"
#include "orvanta/foundation/core/tests/CoreTestSupport.h"
#include "orvanta/platform/system/Bundle.h"
#include "orvanta/testing/Matchers.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

namespace OrvantaCore {
namespace {

namespace fs = std::filesystem;
using OrvantaPlatform::URL;
using OrvantaPlatform::Value;

// Path helpers work on text alone, so none of these paths has to exist.
TEST(PathRulesTest, FollowThePlatform) {
  struct Row {
    const char* path;
    const char* last;
    const char* extension;
    const char* withoutLast;
    const char* withoutExtension;
  };
  // Trailing slashes are ignored, so "/tmp/" has the last component "tmp". Only the last dot
  // counts: "scratch..tiff" loses "tiff" and keeps one dot. A name whose only dot comes first,
  // such as ".tiff", has no extension. The root is its own last component and its own parent.
  const Row rows[] = {
      {"/tmp/scratch.tiff", "scratch.tiff", "tiff", "/tmp", "/tmp/scratch"},
      {"/tmp/scratch", "scratch", "", "/tmp", "/tmp/scratch"},
      {"/tmp/", "tmp", "", "/", "/tmp"},
      {"/tmp/lock/", "lock", "", "/tmp", "/tmp/lock"},
      {"scratch///", "scratch", "", "", "scratch"},
      {"scratch.bundle/", "scratch.bundle", "bundle", "", "scratch"},
      {"/tmp/scratch..tiff", "scratch..tiff", "tiff", "/tmp", "/tmp/scratch."},
      {".scratch.tiff", ".scratch.tiff", "tiff", "", ".scratch"},
      {".tiff", ".tiff", "", "", ".tiff"},
      {"/a.b/c", "c", "", "/a.b", "/a.b/c"},
      {"/", "/", "", "/", "/"},
      {"", "", "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(lastPathComponent(row.path), row.last);
    EXPECT_EQ(pathExtension(row.path), row.extension);
    EXPECT_EQ(stringByDeletingLastPathComponent(row.path), row.withoutLast);
    EXPECT_EQ(stringByDeletingPathExtension(row.path), row.withoutExtension);
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(pathComponents("tmp/scratch"), (V{"tmp", "scratch"}));
  // Repeated slashes collapse, while a leading and a trailing slash each yield a "/" component.
  EXPECT_EQ(pathComponents("/tmp//scratch/"), (V{"/", "tmp", "scratch", "/"}));
  EXPECT_EQ(pathComponents("/"), (V{"/"}));
  EXPECT_EQ(pathComponents(""), V{});

  EXPECT_EQ(stringByAppendingPathComponent("/tmp", "scratch.tiff"), "/tmp/scratch.tiff");
  EXPECT_EQ(stringByAppendingPathComponent("/tmp/", "scratch.tiff"), "/tmp/scratch.tiff");
  EXPECT_EQ(stringByAppendingPathComponent("/", "scratch.tiff"), "/scratch.tiff");
  EXPECT_EQ(stringByAppendingPathComponent("", "scratch.tiff"), "scratch.tiff");
  // The second path is appended although it starts with a slash. std::filesystem's "/" operator
  // would let an absolute right-hand side replace the left one, so it is no drop-in substitute
  // here.
  EXPECT_EQ(stringByAppendingPathComponent("/api/v2/node", "/api/v2/node/x9"),
            "/api/v2/node/api/v2/node/x9");
  EXPECT_EQ(stringByAppendingPathComponent("/api/v2/album", "a1,b2"), "/api/v2/album/a1,b2");

  EXPECT_EQ(stringByAppendingPathExtension("/tmp/scratch.old", "tiff"), "/tmp/scratch.old.tiff");
  EXPECT_EQ(stringByAppendingPathExtension("/tmp/scratch.", "tiff"), "/tmp/scratch..tiff");
  // The trailing slash is dropped first, so the extension joins the name and does not become a
  // file inside the folder.
  EXPECT_EQ(stringByAppendingPathExtension("/tmp/", "tiff"), "/tmp.tiff");
  EXPECT_EQ(stringByAppendingPathExtension("scratch", "jpg"), "scratch.jpg");
  // An extension containing a slash would add a path component, and an empty path or the root has
  // no name to extend; these give no result.
  EXPECT_FALSE(stringByAppendingPathExtension("scratch", "a/b"));
  EXPECT_FALSE(stringByAppendingPathExtension("", "jpg"));
  EXPECT_FALSE(stringByAppendingPathExtension("/", "jpg"));
}

TEST(StringExtensionsTest, FileNameEncoding) {
  // A run of other characters becomes a single dash, so " (" and ")." in the first row give one
  // dash each. The dot before the extension is replaced as well, and a dash at either end is kept.
  const std::pair<const char*, const char*> rows[] = {
      {"My Photo (1).jpg", "My-Photo-1-jpg"},
      {"a.b!", "a-b-"},
      {"snake_case_42", "snake_case_42"},
      {"cafe\xCC\x81", "cafe-"},             // a combining accent at the end
      {"pic \xF0\x9F\x98\x80", "pic-"},      // an emoji at the end
      {"\xF0\x9F\x98\x80x\xC3\xA9", "-x-"},  // runs at both ends
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(fileNameEncodedString(in), out) << in;
}

TEST(StringExtensionsTest, TruncateCountsUserPerceivedCharacters) {
  // The limit does not count the ending: five characters plus the ellipsis make six. A text that
  // fits, even exactly, gets no ending.
  EXPECT_EQ(truncate("Hello World", 5, "…"), "Hello…");
  EXPECT_EQ(truncate("Hi", 5, "…"), "Hi");
  EXPECT_EQ(truncate("Hello", 5, "…"), "Hello");
  // An "e" followed by a combining accent is two code points but one character, so a limit of 2
  // keeps two accented letters and drops the plain one.
  EXPECT_EQ(truncate("e\xCC\x81"
                     "e\xCC\x81"
                     "e",
                     2, "."),
            "e\xCC\x81"
            "e\xCC\x81.");
  // The thumbs-up and its skin-tone modifier count as one character and must not be split; only
  // the "!" is cut.
  EXPECT_EQ(truncate("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!", 1, ""),
            "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
}

TEST(StringExtensionsTest, NumbersParseWholeTextAndFitTheirType) {
  struct Row {
    const char* text;
    std::optional<double> real;
    std::optional<std::int32_t> int32;
    std::optional<std::int64_t> int64;
  };
  // Fractions are cut toward zero, so "-3.75" gives -3. 2147483648 is one more than a 32-bit
  // integer holds, so only the wider types return it. The largest 64-bit value must come back
  // exact, although as a double it rounds up to 2^63. Text after the number makes the whole input
  // fail.
  const Row rows[] = {
      {"42", 42.0, 42, 42},
      {"-3.75", -3.75, -3, -3},
      {"2147483648", 2147483648.0, std::nullopt, 2147483648LL},
      {"9223372036854775807", 9223372036854775807.0, std::nullopt, 9223372036854775807LL},
      {"1e300", 1e300, std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(doubleValue(row.text), row.real);
    EXPECT_EQ(intValue(row.text), row.int32);
    EXPECT_EQ(integerValue(row.text), row.int64);
  }
}

TEST(StringExtensionsTest, RandomTexts) {
  EXPECT_EQ(randomStringWithLength(0), "");
  // A negative length is treated like zero.
  EXPECT_EQ(randomStringWithLength(-3), "");
  std::set<char> seen;
  for (int i = 0; i < 50; ++i) {
    std::string s = randomStringWithLength(16);
    ASSERT_EQ(s.size(), 16u);
    for (char c : s) {
      // The cast is needed because std::isalnum is undefined for negative char values.
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
      seen.insert(c);
    }
  }
  // 800 draws from 62 characters reach nearly all of them.
  EXPECT_GT(seen.size(), 50u);
  // Two equal draws of 32 characters are possible in theory, but far too unlikely to make the test
  // flaky.
  EXPECT_NE(randomStringWithLength(32), randomStringWithLength(32));

  // The same text in UTF-16: four units, since the emoji takes a surrogate pair. Each result must
  // be found among them.
  std::u16string units = u"a\u00e9\U0001F600";
  for (int i = 0; i < 20; ++i)
    EXPECT_NE(units.find(randomCharacter("a\xC3\xA9\xF0\x9F\x98\x80")), std::u16string::npos);
}

TEST(StringExtensionsTest, FileSizesInTheFileStyle) {
  // Units are steps of 1000, not 1024. Kilobytes are shown whole, so 1500 rounds to "2 KB".
  // Rounding can lift a size into the next unit: 999,999 would be 1000 KB and is shown as "1 MB".
  // Larger units keep decimals when they are needed, as in "1.5 MB" and "1.23 GB", but "5 TB" has
  // none.
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1500, "2 KB"},
      {999'499, "999 KB"},
      {999'999, "1 MB"},
      {1'500'000, "1.5 MB"},
      {1'234'567'890, "1.23 GB"},
      {-2000, "-2 KB"},
      {5'000'000'000'000, "5 TB"},
  };
  for (const auto& [count, text] : rows) EXPECT_EQ(prettyFormatFileSize(count), text) << count;
}

TEST(StringExtensionsTest, LocalizedFallsBackToValueThenKey) {
  // Installs a main bundle whose only translation is "Log Out"; the strings are passed in
  // directly, so the path need not exist.
  OrvantaPlatform::Bundle::setMain(OrvantaPlatform::Bundle::make(
      "/nonexistent/Host.app", {}, OrvantaPlatform::Map{{"Log Out", "Abmelden"}}));
  EXPECT_EQ(localized("Log Out"), "Abmelden");
  // The second argument is only a note for translators; the third is returned when the key has no
  // translation.
  EXPECT_EQ(localized("Missing", "a comment", "Fallback"), "Fallback");
  EXPECT_EQ(localized("Missing"), "Missing");
  // The main bundle is process-wide, so it is cleared for the tests that follow.
  OrvantaPlatform::Bundle::setMain(nullptr);
}

// Gives each test its own temporary directory, as the test framework builds a new fixture object
// every time.
class FileManagerTest : public ::testing::Test {
 protected:
  // Creates missing parent folders and fills the file with size bytes, so a later size check also
  // tells which file is at a path.
  static void writeFile(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  }
  URL url(const fs::path& path) const { return URL::fileURL(path.string()); }
  testing::TempDir dir_;
};

TEST_F(FileManagerTest, DirectorySizeAddsRegularFilesAtEveryDepth) {
  // A missing directory counts as empty and gives 0, whereas fileSize() gives no value for a
  // missing file.
  EXPECT_EQ(FileManager::sizeOfDirectoryAtURL(url(dir_.path() / "missing")), 0);
  writeFile(dir_.path() / "top" / "sub" / "a", 10);
  writeFile(dir_.path() / "top" / "sub" / "deeper" / "b", 20);
  // The link points at the 10-byte file; had it been followed, the total would be 40 and not 30.
  fs::create_symlink(dir_.path() / "top" / "sub" / "a", dir_.path() / "top" / "link");
  EXPECT_EQ(FileManager::sizeOfDirectoryAtURL(url(dir_.path() / "top")), 30);
  EXPECT_EQ(FileManager::fileSize(dir_.path() / "top" / "sub" / "a"), 10);
  EXPECT_FALSE(FileManager::fileSize(dir_.path() / "nothing"));
}

TEST_F(FileManagerTest, MoveAndCopyNeverReplaceAnExistingItem) {
  auto a = dir_.path() / "a";
  auto b = dir_.path() / "b";
  // Different sizes identify the files: b must still have 5 bytes after both refused calls.
  writeFile(a, 3);
  writeFile(b, 5);
  EXPECT_FALSE(FileManager::moveItemAtPath(a, b));
  EXPECT_FALSE(FileManager::copyItemAtPath(a, b));
  EXPECT_EQ(FileManager::fileSize(b), 5);
  // Needs a to have survived the refused move above. It also frees the name a, which is why the
  // copy back to it succeeds.
  EXPECT_TRUE(FileManager::moveItemAtURL(url(a), url(dir_.path() / "c")));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(FileManager::copyItemAtPath(dir_.path() / "c", a));
  EXPECT_EQ(FileManager::fileSize(a), 3);
  EXPECT_FALSE(FileManager::moveItemAtPath(dir_.path() / "missing", dir_.path() / "d"));
}

TEST_F(FileManagerTest, RemoveReportsMissingItemsAndRemovesFolders) {
  writeFile(dir_.path() / "tree" / "x" / "y", 1);
  // The folder is removed with everything below it, without being emptied first.
  EXPECT_TRUE(FileManager::removeItemAtURLThrows(url(dir_.path() / "tree")).ok());
  EXPECT_FALSE(fs::exists(dir_.path() / "tree"));
  // The second removal fails because the tree is already gone. The throwing form reports this as
  // an error with a domain and code, the plain form just as false.
  auto missing = FileManager::removeItemAtPathThrows(dir_.path() / "tree");
  ASSERT_THAT(missing, ::testing::Not(IsOk()));
  EXPECT_THAT(missing.error(), ErrorIs("NSCocoaErrorDomain", 4));
  EXPECT_FALSE(FileManager::removeItemAtPath(dir_.path() / "tree"));
  // A URL that does not name a file is refused with false.
  EXPECT_FALSE(FileManager::removeItemAtURL(*URL::parse("https://example.com/x")));
}

TEST_F(FileManagerTest, CreateDirectoryAndLink) {
  auto deep = dir_.path() / "p" / "q";
  // The parent "p" does not exist yet, so creation without intermediate folders fails.
  EXPECT_FALSE(FileManager::createDirectoryAtURL(url(deep), false));
  EXPECT_TRUE(FileManager::createDirectoryAtURL(
      url(deep), true, OrvantaPlatform::Map{{"NSFilePosixPermissions", 0700}}));
  // With intermediates allowed, an existing folder counts as success; without them, the same call
  // fails.
  EXPECT_TRUE(FileManager::createDirectoryAtURL(url(deep), true));
  EXPECT_FALSE(FileManager::createDirectoryAtURL(url(deep), false));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  // The mask removes the file-type bits. As this is read after the repeated calls, it also shows
  // that they left the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(FileManager::createSymbolicLinkAtURL(url(dir_.path() / "l"), url(deep)));
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "l"));
  // The name is already taken by the link made above, and it is not replaced even though the
  // target is the same.
  EXPECT_FALSE(FileManager::createSymbolicLinkAtURL(url(dir_.path() / "l"), url(deep)));
}

// A perishable whose creation time is set back from now by the given age, so tests can choose its
// age without waiting.
struct Sample : Perishable {
  OrvantaPlatform::Date created;
  double life;
  Sample(double ageSeconds, double lifeSeconds)
      : created{OrvantaPlatform::Date::now().secondsSince1970 - ageSeconds}, life(lifeSeconds) {}
  OrvantaPlatform::Date creationDate() const override { return created; }
  double shelfLife() const override { return life; }
};

TEST(PerishableTest, FreshUntilTheShelfLifeEnds) {
  // One second of shelf life remains, which leaves room for the time the test itself takes.
  EXPECT_TRUE(Sample(3599, 3600).isFresh());
  // The end is exclusive: an age equal to the shelf life is no longer fresh.
  EXPECT_FALSE(Sample(3600, 3600).isFresh());
  EXPECT_FALSE(Sample(7200, 3600).isFresh());
  // Neither has any shelf life, so isFresherThan() must compare creation times and not ask whether
  // the items are still fresh. The comparison is strict, so an item is not fresher than itself.
  Sample older(10, 0);
  Sample newer(5, 0);
  EXPECT_TRUE(newer.isFresherThan(older));
  EXPECT_FALSE(older.isFresherThan(newer));
  EXPECT_FALSE(older.isFresherThan(older));
}

TEST(FailableDecodableTest, FailingElementsBecomeNothing) {
  auto json = Value::fromJSON("[1, true, 3, 2.5, \"4\", 5000000000]");
  ASSERT_THAT(json, IsOk());
  auto list = FailableDecodable<int>::listFromValue(*json);
  ASSERT_TRUE(list);
  std::vector<std::optional<int>> values;
  for (const auto& item : *list) values.push_back(item.value);
  EXPECT_EQ(values, (std::vector<std::optional<int>>{1, std::nullopt, 3, std::nullopt, std::nullopt,
                                                     std::nullopt}));
  EXPECT_FALSE(FailableDecodable<int>::listFromValue(Value("not a list")));
  EXPECT_EQ(FailableDecodable<std::string>::fromValue(Value("x")).value, "x");

  auto unsignedJSON = Value::fromJSON("[18446744073709551615, -1, 7]");
  ASSERT_THAT(unsignedJSON, IsOk());
  auto unsignedList = FailableDecodable<std::uint64_t>::listFromValue(*unsignedJSON);
  ASSERT_TRUE(unsignedList);
  std::vector<std::optional<std::uint64_t>> unsignedValues;
  for (const auto& item : *unsignedList) unsignedValues.push_back(item.value);
  EXPECT_EQ(unsignedValues, (std::vector<std::optional<std::uint64_t>>{
                                std::numeric_limits<std::uint64_t>::max(), std::nullopt, 7u}));
}

TEST(OrvagyDefaultsTest, IsTheAppGroupSuite) {
  // Must come first: it sets the identifier that the suite name is built from and points the
  // storage folders at a temporary directory.
  testing::IsolatedEnvironment env("com.example.Host");
  auto defaults = orvagyDefaults();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->domainName(), "group.com.example.Host");
  defaults->set("k", Value("v"));
  // Read through a second object, so the value must be shared by the suite and not held by the
  // object that wrote it.
  EXPECT_EQ(orvagyDefaults()->string("k"), "v");
}

}  // namespace
}  // namespace OrvantaCore
