/*
 * Tests the asset cache's identifiers, its errors and the file provider that sits on top of a
 * cache. The identifier tests check the text form in both directions and compare the parser with a
 * regular expression on generated texts. The error tests walk through one table, everyError, whose
 * order doubles as the expected numeric codes and which the provider tests use again. The provider
 * tests put a fake cache behind the provider, which records fetches and answers at once, later or
 * from other threads, and then check what was asked, what was kept and what the caller received.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "orvanta/platform/system/Bundle.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/testing/PhotoLibraryFixture.h"
#include "orvanta/uploading/OVAssetCacheError.h"
#include "orvanta/uploading/OVAssetCacheFileProvider.h"
#include "orvanta/uploading/OVAssetCacheIdentifier.h"
#include "orvanta/uploading/OVAssetCacheProtocol.h"
#include "orvanta/uploading/tests/PhotoLibraryTestSupport.h"

namespace OrvantaUploading {
namespace {

namespace fs = std::filesystem;
using OrvantaPlatform::Bundle;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Map;
using OrvantaPlatform::PHAsset;
using OrvantaPlatform::PHAssetMediaType;
using OrvantaPlatform::PHAssetPtr;
using OrvantaPlatform::PHAssetResource;
using OrvantaPlatform::Result;
using OrvantaTesting::ErrorIs;
using Code = OVAssetCacheError::Code;

// ---- identifiers

TEST(AssetCacheIdentifierTest, TextForm) {
  // stored is the local identifier after encoding, and text is that plus the version suffix.
  struct Row {
    std::string localIdentifier;
    OVAssetVersion version;
    std::string stored;
    std::string text;
  };
  // Letters, digits, "_" and "-" stay as they are. A run of other characters becomes a single "-":
  // "a b//c.d" gives "a-b-c-d", with one hyphen for the two slashes.
  const std::vector<Row> rows = {
      {"ABC", OVAssetVersion::original, "ABC", "ABC-VERSION-1"},
      {"ABC", OVAssetVersion::current, "ABC", "ABC-VERSION-0"},
      // Encoded as a file name can hold it.
      {"F1_A/L0/001", OVAssetVersion::current, "F1_A-L0-001", "F1_A-L0-001-VERSION-0"},
      {"a b//c.d", OVAssetVersion::original, "a-b-c-d", "a-b-c-d-VERSION-1"},
      {"\xC3\xA9t\xC3\xA9", OVAssetVersion::original, "-t-", "-t--VERSION-1"},
  };
  for (const auto& row : rows) {
    const OVAssetCacheIdentifier id(row.localIdentifier, row.version);
    EXPECT_EQ(id.localIdentifier(), row.stored);
    EXPECT_EQ(id.version(), row.version);
    EXPECT_EQ(id.description(), row.text);
    // The text form reads back as the same identifier.
    EXPECT_EQ(OVAssetCacheIdentifier::fromDescription(row.text), id) << row.text;
  }
  // Without a version the text form is the local identifier alone.
  const auto versionless = OVAssetCacheIdentifier::fromDescription("ABC-VERSION-7");
  ASSERT_TRUE(versionless);
  EXPECT_EQ(versionless->description(), "ABC");
}

TEST(AssetCacheIdentifierTest, ParsesTheFirstVersionedPartOfAText) {
  // Two kinds of nothing are told apart: no localIdentifier means the parse fails as a whole,
  // while no version means it succeeds without one.
  struct Row {
    std::string text;
    std::optional<std::string> localIdentifier;  // nothing: no identifier
    std::optional<OVAssetVersion> version;
  };
  // Leading zeros do not matter, so "0001" is 1. A slash or a non-ASCII byte cannot be part of an
  // identifier, so "x/ABC-VERSION-0" starts at "ABC". In "ABC-VERSION-1-VERSION-" the last marker
  // has no digit after it, so the match falls back to the first one and gives "ABC" with version
  // 1.
  const std::vector<Row> rows = {
      {"ABC-VERSION-1", "ABC", OVAssetVersion::original},
      {"ABC-VERSION-0", "ABC", OVAssetVersion::current},
      {"ABC-VERSION-7", "ABC", std::nullopt},
      {"ABC-VERSION-0001", "ABC", OVAssetVersion::original},
      {"ABC-VERSION-32768", "ABC", std::nullopt},  // does not fit 16 bits
      {"ABC", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"x/ABC-VERSION-0", "ABC", OVAssetVersion::current},
      {"/cache/ABC-VERSION-1.jpg", "ABC", OVAssetVersion::original},
      {"F1_A-L0-001-VERSION-1", "F1_A-L0-001", OVAssetVersion::original},
      // "A" to "z" takes in the characters between "Z" and "a".
      {"a[b]^`\\-VERSION-1", "a[b]^`\\", OVAssetVersion::original},
      // The identifier is as long as it can be.
      {"ABC-VERSION-1-VERSION-0", "ABC-VERSION-1", OVAssetVersion::current},
      {"ABC-VERSION-x-VERSION-1", "ABC-VERSION-x", OVAssetVersion::original},
      {"ABC-VERSION-1-VERSION-", "ABC", OVAssetVersion::original},
      // It needs one character at least, and the version one digit.
      {"-VERSION-1", std::nullopt, std::nullopt},
      {"ABC-VERSION-", std::nullopt, std::nullopt},
      {"ABC-version-1", std::nullopt, std::nullopt},
      // The first match counts.
      {"A-VERSION-1 B-VERSION-0", "A", OVAssetVersion::original},
      {"-VERSION-1 B-VERSION-0", "B", OVAssetVersion::current},
      {"\xC3\xA9-VERSION-1 B-VERSION-0", "B", OVAssetVersion::current},
      {"x\xC3\xA9Q-VERSION-1", "Q", OVAssetVersion::original},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto id = OVAssetCacheIdentifier::fromDescription(row.text);
    // A fatal check, because the lines below read both optionals once id is known to hold a value.
    ASSERT_EQ(id.has_value(), row.localIdentifier.has_value());
    if (!id) continue;
    EXPECT_EQ(id->localIdentifier(), *row.localIdentifier);
    EXPECT_EQ(id->version(), row.version);
  }
}

// Texts pieced together from what the pattern looks for read as the
// regular expression's first match does.
TEST(AssetCacheIdentifierTest, ParsesAsTheRegularExpressionMatches) {
  // The reference for the parser. "[A-z]" spans the ASCII codes 65 to 122, which takes in the six
  // characters between "Z" and "a". The greedy "+" makes the identifier run up to the last marker
  // that still has a digit behind it.
  const std::regex pattern("([A-z0-9-]+)-VERSION-(\\d+)");
  // The marker is listed twice among the 20 pieces, so one draw in ten picks it and matches are
  // not rare. 32767 is the largest number that fits 16 bits; 65536 does not fit and would turn
  // into 0, a valid version, if it were merely cut to 16 bits.
  const std::vector<std::string> pieces = {
      "-VERSION-", "-VERSION-", "VERSION", "-",     "A", "z", "_", "[", "^",        "0",
      "1",         "7",         "65536",   "32767", " ", "/", ".", "a", "\xC3\xA9", "-version-"};
  // The fixed seed repeats the same texts from run to run with one standard library; another
  // library may draw different ones, as the distribution's algorithm is not standardized.
  std::mt19937 random(18);
  // Both bounds are inclusive, hence size() - 1. A count of 0 gives the empty text, which is tried
  // too.
  std::uniform_int_distribution<std::size_t> count(0, 10), piece(0, pieces.size() - 1);
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    for (std::size_t n = count(random); n > 0; --n) text += pieces[piece(random)];
    SCOPED_TRACE(text);
    const auto id = OVAssetCacheIdentifier::fromDescription(text);
    std::smatch match;
    // This search also fills match, so it has to come before the match.str calls. match refers
    // into text, which must stay unchanged until they are done.
    ASSERT_EQ(id.has_value(), std::regex_search(text, match, pattern));
    if (!id) continue;
    ASSERT_EQ(id->localIdentifier(), match.str(1));
    const std::string digits = match.str(2);
    std::int16_t number = 0;
    // On overflow from_chars reports an error and leaves number at 0, so fits has to be consulted;
    // without it "65536" would be expected to be version 0.
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    const bool fits = parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size();
    ASSERT_EQ(id->version(), fits ? assetVersionFromRawValue(number) : std::nullopt);
  }
}

// Identifiers are equal when both the local identifier and the version are, and the hash has to
// follow that.
TEST(AssetCacheIdentifierTest, EqualityAndHashing) {
  const OVAssetCacheIdentifier a("ABC", OVAssetVersion::original);
  EXPECT_EQ(a, OVAssetCacheIdentifier("ABC", OVAssetVersion::original));
  EXPECT_NE(a, OVAssetCacheIdentifier("ABC", OVAssetVersion::current));
  EXPECT_NE(a, OVAssetCacheIdentifier("ABD", OVAssetVersion::original));
  EXPECT_NE(a, *OVAssetCacheIdentifier::fromDescription("ABC-VERSION-9"));
  // Neither 9 nor 5 names a version and the number itself is not kept, so both texts give the same
  // versionless identifier.
  EXPECT_EQ(*OVAssetCacheIdentifier::fromDescription("ABC-VERSION-9"),
            *OVAssetCacheIdentifier::fromDescription("ABC-VERSION-5"));
  // Three go in and two remain: the second equals the first, the third differs by version.
  std::unordered_set<OVAssetCacheIdentifier> set = {
      a, OVAssetCacheIdentifier("ABC", OVAssetVersion::original),
      OVAssetCacheIdentifier("ABC", OVAssetVersion::current)};
  EXPECT_EQ(set.size(), 2u);
  // Ties the hash to that of the text form, so a change to the text changes the hash as well.
  EXPECT_EQ(std::hash<OVAssetCacheIdentifier>()(a), std::hash<std::string>()("ABC-VERSION-1"));
}

// ---- errors

class AssetCacheErrorTest : public ::testing::Test {
 protected:
  // The main bundle is shared by the whole process. Without this reset, translations set by one
  // test would show up in the texts later tests expect.
  void TearDown() override { Bundle::setMain(nullptr); }
};

// One error with the localization key and payload from which its text is made up.
struct ErrorRow {
  OVAssetCacheError error;
  std::string key;
  std::string payload;  // what follows ": ", empty for none
};

// The order is part of the data: a row's position is the numeric code its error must have, from 0
// for fileError to 13 for fileTooBig. A new code goes at the position of its number.
std::vector<ErrorRow> everyError() {
  // Has a text of its own, which the nested case is expected to show in place of its key.
  auto nested = OrvantaPlatform::makeError("NSCocoaErrorDomain", 640, "Out of disk space.");
  return {
      {OVAssetCacheError::fileError("no folder"), "assetcache.operation.file_error", "no folder"},
      {OVAssetCacheError::error(nested), "assetcache.operation.nested_error", ""},
      {OVAssetCacheError::exportFailure("codec"), "assetcache.operation.export_failed", "codec"},
      {OVAssetCacheError::unknown("who knows"), "assetcache.operation.unknown_error", "who knows"},
      {OVAssetCacheError::unsupportedMediaType(PHAssetMediaType::audio),
       "assetcache.operation.unsupported_media_type", "audio"},
      {OVAssetCacheError::writeFailure("EIO"), "assetcache.operation.write_to_file_error", "EIO"},
      {OVAssetCacheError::make(Code::canceled), "assetcache.operation.canceled", ""},
      {OVAssetCacheError::make(Code::imageDataNotAvailable),
       "assetcache.operation.image_data_not_available", ""},
      {OVAssetCacheError::make(Code::imageNotAvailable), "assetcache.operation.image_not_available",
       ""},
      {OVAssetCacheError::make(Code::lengthExceedsLimit),
       "assetcache.operation.video_length_exceeds_limit", ""},
      {OVAssetCacheError::make(Code::exportInitFailure), "assetcache.operation.export_init_failed",
       ""},
      {OVAssetCacheError::make(Code::unexpectedFormat), "assetcache.operation.unexpected_format",
       ""},
      {OVAssetCacheError::make(Code::notEnoughSpace), "assetcache.operation.disk_full", ""},
      {OVAssetCacheError::make(Code::fileTooBig), "assetcache.operation.file_too_large", ""},
  };
}

TEST_F(AssetCacheErrorTest, EveryCodeWithItsKeyAndText) {
  const auto rows = everyError();
  // Guards the table's size. The codes 0 to 13 are covered, and 14 serves in a later test as the
  // first number that is not a code.
  ASSERT_EQ(rows.size(), 14u);
  Map translations;
  for (const auto& row : rows) translations.set(row.key, "Text of " + row.key);
  // The first pass has no main bundle, so the bare key stands in as the text; the second finds the
  // translations made above.
  for (bool translated : {false, true}) {
    Bundle::setMain(translated ? Bundle::make("/nowhere/Host.app", {}, translations) : nullptr);
    for (std::size_t code = 0; code < rows.size(); ++code) {
      const auto& row = rows[code];
      SCOPED_TRACE(row.key + (translated ? " translated" : ""));
      EXPECT_EQ(static_cast<std::size_t>(row.error.code()), code);
      EXPECT_EQ(OVAssetCacheError::localizationKey(row.error.code()), row.key);
      // For the unsupported media type this gives "assetcache.operation.unsupported_media_type:
      // audio", with "Text of " in front on the translated pass.
      std::string text = (translated ? "Text of " : "") + row.key;
      if (!row.payload.empty()) text += ": " + row.payload;
      if (row.error.code() == Code::error) text = "Out of disk space.";  // the nested error's
      EXPECT_EQ(row.error.localizedDescription(), text);

      const ErrorPtr platform = row.error.toError();
      // Matched by domain and number here and by enumerator on the next line, so a shift in the
      // numbering cannot go unnoticed.
      EXPECT_THAT(platform, ErrorIs("OrvantaUploading.OVAssetCacheError", static_cast<long>(code)));
      EXPECT_THAT(platform, ErrorIs(row.error.code()));
      // The text is the type's own: as a platform error it offers none.
      EXPECT_FALSE(platform->userInfo.contains(OrvantaPlatform::Error::kLocalizedDescriptionKey));
      // Having no text of its own, the platform error falls back to a general sentence with domain
      // and code; for fileTooBig it ends in "error 13.)".
      EXPECT_EQ(platform->localizedDescription(),
                "The operation couldn\u2019t be completed. (OrvantaUploading.OVAssetCacheError "
                "error " +
                    std::to_string(code) + ".)");
      // The way back from the platform error must restore the payload too, or neither the equality
      // nor the text on the next line would hold.
      EXPECT_EQ(OVAssetCacheError::fromError(*platform), row.error);
      EXPECT_EQ(OVAssetCacheError::fromError(*platform)->localizedDescription(), text);
    }
  }
}

TEST_F(AssetCacheErrorTest, DescribesMediaTypesAndCasesWithoutTheirPayload) {
  EXPECT_EQ(OVAssetCacheError::unsupportedMediaType(PHAssetMediaType::video).localizedDescription(),
            "assetcache.operation.unsupported_media_type: video");
  // 9 is not a media type, so the text shows the number itself where a known type shows its name.
  EXPECT_EQ(OVAssetCacheError::unsupportedMediaType(static_cast<PHAssetMediaType>(9))
                .localizedDescription(),
            "assetcache.operation.unsupported_media_type: 9");
  // A nested error that is missing leaves the case's own text.
  EXPECT_EQ(OVAssetCacheError::error(nullptr).localizedDescription(),
            "assetcache.operation.nested_error");
  // Converting back needs both the right domain and a known code: the first error has a foreign
  // domain, the second a code one past the last.
  EXPECT_FALSE(OVAssetCacheError::fromError(*OrvantaPlatform::makeError("Other", 1)));
  EXPECT_FALSE(OVAssetCacheError::fromError(
      *OrvantaPlatform::makeError("OrvantaUploading.OVAssetCacheError", 14)));
}

TEST_F(AssetCacheErrorTest, EqualityComparesCaseAndPayload) {
  // Makes a new object on each call, differing only in the code, so two calls with 4 give equal
  // contents at different addresses.
  auto nested = [](long code) {
    return OrvantaPlatform::makeError("NSCocoaErrorDomain", code, "x");
  };
  struct Row {
    OVAssetCacheError a, b;
    bool equal;
  };
  // Each pair differs in at most one respect, the case or the payload, so a failing row points to
  // the part of the comparison that broke.
  const std::vector<Row> rows = {
      {OVAssetCacheError::fileError("a"), OVAssetCacheError::fileError("a"), true},
      {OVAssetCacheError::fileError("a"), OVAssetCacheError::fileError("b"), false},
      {OVAssetCacheError::fileError("a"), OVAssetCacheError::writeFailure("a"), false},
      {OVAssetCacheError::unsupportedMediaType(PHAssetMediaType::video),
       OVAssetCacheError::unsupportedMediaType(PHAssetMediaType::video), true},
      {OVAssetCacheError::unsupportedMediaType(PHAssetMediaType::video),
       OVAssetCacheError::unsupportedMediaType(PHAssetMediaType::audio), false},
      // Errors compare as the platform's error objects do, not by identity.
      {OVAssetCacheError::error(nested(4)), OVAssetCacheError::error(nested(4)), true},
      {OVAssetCacheError::error(nested(4)), OVAssetCacheError::error(nested(5)), false},
      {OVAssetCacheError::error(nested(4)), OVAssetCacheError::error(nullptr), false},
      {OVAssetCacheError::make(Code::canceled), OVAssetCacheError::make(Code::canceled), true},
      {OVAssetCacheError::make(Code::canceled), OVAssetCacheError::make(Code::notEnoughSpace),
       false},
  };
  // The rows have no names, so a failure prints both texts to show which one it was.
  for (const auto& row : rows)
    EXPECT_EQ(row.a == row.b, row.equal)
        << row.a.localizedDescription() << " vs " << row.b.localizedDescription();
}

// ---- the file provider

// A cache that records its calls and answers at once with what it is given,
// or holds the completions for the test to call.
class FakeAssetCache : public OVAssetCacheProtocol {
 public:
  // One recorded call. The completion is kept so that a test can call it later, in an order of its
  // choosing.
  struct Fetch {
    OVAssetCacheIdentifier identifier;
    std::int64_t expectedSize;
    OVAssetCacheFetchCompletion completion;
  };

  // The call is recorded before hold is looked at, so held and answered fetches both count.
  void fetchFile(const OVAssetCacheIdentifier& identifier, std::int64_t expectedSize,
                 OVAssetCacheFetchCompletion completion) override {
    std::unique_lock lock(mutex_);
    fetches_.push_back({identifier, expectedSize, completion});
    if (hold) return;
    // The answer is copied under the lock, which is then released before the completion runs. A
    // completion that called back into this cache would otherwise block on the mutex its own
    // thread holds.
    const auto [path, md5, error] = answer;
    lock.unlock();
    completion(path, md5, error);
  }
  void removeFile(const OVAssetCacheIdentifier& identifier) override {
    std::lock_guard lock(mutex_);
    removed_.push_back(identifier);
  }

  // Returns a copy, so a test can go through the calls, or run their completions, without holding
  // the lock.
  std::vector<Fetch> fetches() const {
    std::lock_guard lock(mutex_);
    return fetches_;
  }
  std::vector<OVAssetCacheIdentifier> removed() const {
    std::lock_guard lock(mutex_);
    return removed_;
  }

  // Tests set this and answer before they make a request; by default a fetch succeeds at once with
  // a path and a digest.
  bool hold = false;
  std::tuple<std::optional<std::string>, std::optional<std::string>,
             std::optional<OVAssetCacheError>>
      answer{"/cache/file.jpg", "d41d8cd98f00b204e9800998ecf8427e", std::nullopt};

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<Fetch> fetches_;
  std::vector<OVAssetCacheIdentifier> removed_;
};

// Turns the callback into a return value. The callback writes to a local variable, so this suits
// only a cache that answers within the call; no answer by then becomes an error of the domain
// "Test".
Result<fs::path> fileOf(OVAssetCacheFileProvider& provider) {
  std::optional<Result<fs::path>> out;
  provider.getFileURL([&](Result<fs::path> result) { out.emplace(std::move(result)); });
  if (!out) return OrvantaPlatform::makeError("Test", 0, "not answered at once");
  return std::move(*out);
}

// The same for the digest, with the same condition on the cache.
Result<std::string> md5Of(OVAssetCacheFileProvider& provider) {
  std::optional<Result<std::string>> out;
  provider.getFileMD5([&](Result<std::string> result) { out.emplace(std::move(result)); });
  if (!out) return OrvantaPlatform::makeError("Test", 0, "not answered at once");
  return std::move(*out);
}

// GoogleTest builds a new fixture object for each test, so the recorded calls start empty each
// time.
class AssetCacheFileProviderTest : public OrvantaUploadingTest::FixtureLibraryTest {
 protected:
  std::shared_ptr<FakeAssetCache> cache_ = std::make_shared<FakeAssetCache>();
};

TEST_F(AssetCacheFileProviderTest, OneFetchServesTheFileAndItsDigest) {
  const auto photo = asset("IMG_0002.JPG");
  ASSERT_TRUE(photo);
  OVAssetCacheFileProvider provider(photo, OVAssetVersion::current, cache_);
  const OVAssetCacheIdentifier id(photo->localIdentifier(), OVAssetVersion::current);
  EXPECT_EQ(provider.assetIdentifier(), id);
  EXPECT_EQ(provider.assetVersion(), OVAssetVersion::current);

  // The first request causes the fetch. The digest and the second file request are then answered
  // from what it brought, which the count of 1 confirms.
  auto file = fileOf(provider);
  ASSERT_TRUE(file.ok()) << file.error()->debugDescription();
  EXPECT_EQ(*file, fs::path("/cache/file.jpg"));
  EXPECT_EQ(md5Of(provider).value(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(fileOf(provider).value(), fs::path("/cache/file.jpg"));
  ASSERT_EQ(cache_->fetches().size(), 1u);
  EXPECT_EQ(cache_->fetches()[0].identifier, id);

  // Clean-up releases the file through the cache; the digest stays known.
  provider.cleanupFileURL();
  // A repeated clean-up finds no file to release, so the cache is told to remove it once and not
  // twice.
  provider.cleanupFileURL();
  EXPECT_EQ(cache_->removed(), std::vector<OVAssetCacheIdentifier>{id});
  EXPECT_EQ(md5Of(provider).value(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(cache_->fetches().size(), 1u);
  // The next file request fetches again.
  cache_->answer = {"/cache/again.jpg", "0cc175b9c0f1b6a831c399e269772661", std::nullopt};
  // The new fetch replaces the kept digest as well as the path, so the digest request that follows
  // gets the new value without a third fetch.
  EXPECT_EQ(fileOf(provider).value(), fs::path("/cache/again.jpg"));
  EXPECT_EQ(md5Of(provider).value(), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(cache_->fetches().size(), 2u);

  // A digest asked first serves the file as well.
  OVAssetCacheFileProvider other(photo, OVAssetVersion::original, cache_);
  // A second provider on the same cache shares nothing it has kept with the first, so it fetches
  // for itself and the count goes from 2 to 3.
  EXPECT_EQ(md5Of(other).value(), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(fileOf(other).value(), fs::path("/cache/again.jpg"));
  EXPECT_EQ(cache_->fetches().size(), 3u);
  EXPECT_EQ(cache_->fetches()[2].identifier,
            OVAssetCacheIdentifier(photo->localIdentifier(), OVAssetVersion::original));
}

TEST_F(AssetCacheFileProviderTest, AsksForTheSizeOfTheVersionsResource) {
  const fs::path fixture = OrvantaTesting::photoLibraryFixture();
  // Takes the expected sizes from the fixture's files, so replacing a fixture file does not mean
  // editing numbers here.
  auto sizeOf = [&](const std::string& name) {
    return static_cast<std::int64_t>(fs::file_size(fixture / name));
  };
  struct Row {
    PHAssetPtr asset;
    OVAssetVersion version;
    std::int64_t expectedSize;
  };
  // The current version is measured by the rendered file where there is one, as for IMG_0002 and
  // IMG_0003, and the original by the file first taken. IMG_0001 has the same size for both
  // versions. The sound file is asked for with 0, and a recorded size of -5 also becomes 0.
  const std::vector<Row> rows = {
      {asset("IMG_0001.DNG"), OVAssetVersion::current, sizeOf("IMG_0001.DNG")},
      {asset("IMG_0001.DNG"), OVAssetVersion::original, sizeOf("IMG_0001.DNG")},
      {asset("IMG_0002.JPG"), OVAssetVersion::current, sizeOf("IMG_0002.render.jpg")},
      {asset("IMG_0002.JPG"), OVAssetVersion::original, sizeOf("IMG_0002.JPG")},
      {asset("IMG_0003.MOV"), OVAssetVersion::current, sizeOf("IMG_0003.render.mov")},
      {asset("IMG_0003.MOV"), OVAssetVersion::original, sizeOf("IMG_0003.MOV")},
      {asset("memo.wav"), OVAssetVersion::current, 0},
      {std::make_shared<const PHAsset>(
           "negative", PHAssetMediaType::image,
           std::vector<PHAssetResource>{PHAssetResource(OrvantaPlatform::PHAssetResourceType::photo,
                                                        "public.jpeg", "N.JPG", "/nonexistent",
                                                        Map{{"fileSize", -5}})}),
       OVAssetVersion::current, 0},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(rows[i].asset);
    // A new provider for each row has nothing kept, so it must fetch. The cache is shared by the
    // rows, which is why row i finds its call at index i.
    OVAssetCacheFileProvider provider(rows[i].asset, rows[i].version, cache_);
    ASSERT_TRUE(fileOf(provider).ok());
    ASSERT_EQ(cache_->fetches().size(), i + 1);
    EXPECT_EQ(cache_->fetches()[i].expectedSize, rows[i].expectedSize) << i;
  }
}

TEST_F(AssetCacheFileProviderTest, AnAnswerWithoutPathOrDigestIsAssetNotFound) {
  const auto photo = asset("IMG_0002.JPG");
  ASSERT_TRUE(photo);
  using Answer = decltype(FakeAssetCache::answer);
  // None of these carries an error, yet each lacks a usable path, a usable digest or both. Half an
  // answer must fail as a whole.
  const std::vector<Answer> answers = {
      {"/cache/file.jpg", std::nullopt, std::nullopt},
      {std::nullopt, "d41d8cd98f00b204e9800998ecf8427e", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "d41d8cd98f00b204e9800998ecf8427e", std::nullopt},
      {"/cache/file.jpg", "", std::nullopt},
  };
  for (const auto& answer : answers) {
    cache_->answer = answer;
    OVAssetCacheFileProvider provider(photo, OVAssetVersion::current, cache_);
    // Both requests fail the same way, although an answer may hold the very part one of them asked
    // for.
    EXPECT_THAT(fileOf(provider), ErrorIs(OVAssetCacheFileProvider::Error::assetNotFound));
    EXPECT_THAT(md5Of(provider), ErrorIs("OrvantaUploading.OVAssetCacheFileProvider.Error", 0));
    // Nothing was kept: no file to release, and every request asks again.
    provider.cleanupFileURL();
    EXPECT_TRUE(cache_->removed().empty());
  }
  // Each of the 5 answers is fetched twice, once for the file and once for the digest, which makes
  // 10: a failure is not remembered.
  EXPECT_EQ(cache_->fetches().size(), 2 * answers.size());
}

TEST_F(AssetCacheFileProviderTest, TheCachesErrorReachesTheCallerUnchanged) {
  const auto photo = asset("IMG_0002.JPG");
  ASSERT_TRUE(photo);
  for (const auto& row : everyError()) {
    SCOPED_TRACE(row.key);
    // The answer holds a path and a digest along with the error, so this also shows that the error
    // takes precedence over them.
    cache_->answer = {"/cache/file.jpg", "d41d8cd98f00b204e9800998ecf8427e", row.error};
    OVAssetCacheFileProvider provider(photo, OVAssetVersion::current, cache_);
    for (const ErrorPtr& error : {fileOf(provider).error(), md5Of(provider).error()}) {
      // Stops here when there is no error, since the lines below dereference it.
      ASSERT_TRUE(error);
      EXPECT_THAT(error, ErrorIs(row.error.code()));
      EXPECT_EQ(OVAssetCacheError::fromError(*error), row.error);
    }
  }
}

TEST_F(AssetCacheFileProviderTest, OverlappingFetchesBothAskAndTheLaterCompletionStays) {
  const auto photo = asset("IMG_0002.JPG");
  ASSERT_TRUE(photo);
  // Held completions leave the first request open while the second is made, so the second finds
  // nothing kept and has to ask as well.
  cache_->hold = true;
  OVAssetCacheFileProvider provider(photo, OVAssetVersion::current, cache_);
  std::vector<fs::path> files;
  std::vector<std::string> digests;
  provider.getFileURL([&](Result<fs::path> r) { files.push_back(r.value()); });
  provider.getFileMD5([&](Result<std::string> r) { digests.push_back(r.value()); });
  // A copy of the calls, through which the test completes them itself.
  const auto fetches = cache_->fetches();
  ASSERT_EQ(fetches.size(), 2u);
  // Completed in reverse order on purpose: the fetch that was started first finishes last.
  fetches[1].completion("/cache/second.jpg", "second", std::nullopt);
  fetches[0].completion("/cache/first.jpg", "first", std::nullopt);
  // Each caller receives the result of its own fetch, whichever was completed first.
  EXPECT_EQ(files, std::vector<fs::path>{"/cache/first.jpg"});
  EXPECT_EQ(digests, std::vector<std::string>{"second"});
  // From here a further fetch would be answered with the default "/cache/file.jpg". Getting
  // "first" for both, with the count still at 2, shows that the pair completed last was kept.
  cache_->hold = false;
  EXPECT_EQ(fileOf(provider).value(), fs::path("/cache/first.jpg"));
  EXPECT_EQ(md5Of(provider).value(), "first");
  EXPECT_EQ(cache_->fetches().size(), 2u);
}

TEST_F(AssetCacheFileProviderTest, ACompletionAfterTheProviderIsGoneIsHarmless) {
  const auto photo = asset("IMG_0002.JPG");
  ASSERT_TRUE(photo);
  cache_->hold = true;
  std::atomic<int> answered{0};
  {
    // This scope ends the provider's life while its fetch is still open.
    OVAssetCacheFileProvider provider(photo, OVAssetVersion::current, cache_);
    provider.getFileURL([&](Result<fs::path> r) { answered += r.ok(); });
  }
  // The cache still holds the completion, which now has to work without the provider and still
  // pass the result on to the caller.
  cache_->fetches().at(0).completion("/cache/file.jpg", "digest", std::nullopt);
  EXPECT_EQ(answered, 1);
}

// A cache that answers every fetch from a thread of its own, numbering its
// files and digests alike.
class ThreadedAssetCache : public OVAssetCacheProtocol {
 public:
  // Joins what is left, because destroying a std::thread that is still joinable ends the program.
  ~ThreadedAssetCache() override { drain(); }
  void fetchFile(const OVAssetCacheIdentifier&, std::int64_t,
                 OVAssetCacheFetchCompletion completion) override {
    // Covers the counter and the thread list. The completion runs on the new thread without this
    // lock, so it may call the cache again.
    std::lock_guard lock(mutex_);
    const std::string n = std::to_string(++fetches_);
    // The completion and number are captured by copy because the thread can outlive this call.
    // Fetch 7 answers with "/cache/7" and "digest-7", so a mixed pair can be recognized.
    threads_.emplace_back(
        [completion, n] { completion("/cache/" + n, "digest-" + n, std::nullopt); });
  }
  void removeFile(const OVAssetCacheIdentifier&) override {}
  // Waits for every completion so far.
  void drain() {
    // The threads are moved out under the lock and joined without it; a completion that called
    // fetchFile would otherwise wait for the mutex while drain waited for its thread. Fetches that
    // start after the swap are left for the next drain.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mutex_;
  int fetches_ = 0;
  std::vector<std::thread> threads_;
};

// Requests from several threads while the cache answers from others: every
// request is answered, and the file and digest kept come from one fetch.
TEST_F(AssetCacheFileProviderTest, RequestsFromManyThreadsKeepFileAndDigestTogether) {
  const auto photo = asset("IMG_0002.JPG");
  ASSERT_TRUE(photo);
  auto cache = std::make_shared<ThreadedAssetCache>();
  OVAssetCacheFileProvider provider(photo, OVAssetVersion::current, cache);
  // 4 threads with 30 rounds of two requests each make 240 answers to expect.
  constexpr int kThreads = 4;
  constexpr int kRounds = 30;
  std::atomic<int> answers{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        provider.getFileURL([&](Result<fs::path> r) { answers += r.ok(); });
        provider.getFileMD5([&](Result<std::string> r) { answers += r.ok(); });
        // Dropping the file between requests forces new fetches, so kept values are replaced while
        // other threads are asking.
        provider.cleanupFileURL();
      }
    });
  // The callers are joined first, so that they can start no more fetches; drain then waits for the
  // answers still on their way. Counting before both steps could miss some.
  for (auto& c : callers) c.join();
  cache->drain();
  EXPECT_EQ(answers, 2 * kThreads * kRounds);

  std::optional<std::string> file, digest;
  // Answered at once from a kept file or later from a new fetch; the drain that follows covers
  // both.
  provider.getFileURL([&](Result<fs::path> r) { file = r.value().filename().string(); });
  cache->drain();
  provider.getFileMD5([&](Result<std::string> r) { digest = r.value(); });
  // There is no drain after the digest request, so it must have been answered within the call from
  // what the file request left behind.
  ASSERT_TRUE(file && digest);
  // The path "/cache/7" leaves "7" as its file name, which must go with "digest-7". Different
  // numbers would mean that the kept file and digest came from two fetches.
  EXPECT_EQ("digest-" + *file, *digest);
}

}  // namespace
}  // namespace OrvantaUploading
