/*
 * Checks how a photo library asset is turned into file names, a size and raw bytes, for its
 * current and its original version. Tables of expected values are run over a fixture library on
 * disk, and over assets built by hand for cases that library does not hold. The byte tests go
 * through rawData, which turns the callback of getRawData into a plain value that also records
 * where the callback ran and what was printed meanwhile. PHAssetDataProvider is then run over the
 * same fixture, where missing data has to become an error. The last test ties the version enum to
 * its raw values, texts and request options.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/foundation/core/ImageConverter.h"
#include "orvanta/foundation/core/tests/ImageTestSupport.h"
#include "orvanta/platform/photos/PHImageManager.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/testing/PhotoLibraryFixture.h"
#include "orvanta/testing/TestSupport.h"
#include "orvanta/uploading/OVAssetVersion.h"
#include "orvanta/uploading/PHAssetDataProvider.h"
#include "orvanta/uploading/PHAssetExtensions.h"
#include "orvanta/uploading/tests/PhotoLibraryTestSupport.h"

namespace OrvantaUploading {
namespace {

namespace fs = std::filesystem;
using OrvantaPlatform::Data;
using OrvantaPlatform::Map;
using OrvantaPlatform::PHAsset;
using OrvantaPlatform::PHAssetMediaType;
using OrvantaPlatform::PHAssetPtr;
using OrvantaPlatform::PHAssetResource;
using OrvantaPlatform::PHImageManager;
using OrvantaPlatform::PHImageRequestOptionsVersion;
using OrvantaPlatform::PHVideoRequestOptionsVersion;
using OrvantaTesting::ErrorIs;
using OrvantaTesting::fileBytes;
using OrvantaTesting::TempDir;
using Type = OrvantaPlatform::PHAssetResourceType;

const fs::path kFixture = OrvantaTesting::photoLibraryFixture();

// Where and when getRawData completed, and with what.
struct RawData {
  std::optional<Data> data;
  std::optional<std::string> type;
  // Polled right after getRawData returns, so a fast queue can make it true as well. It proves a
  // synchronous answer only together with onCallingThread.
  bool beforeReturn = false;
  bool onCallingThread = false;
  bool onConversionQueue = false;
  bool onCallbackQueue = false;
  std::string output;  // standard output meanwhile
};

// Runs getRawData and blocks until its callback has answered, for at most 30 seconds; a timeout is
// reported as a failure and gives an empty RawData. Calls must not overlap, because gtest allows
// one capture of standard output at a time.
RawData rawData(const PHAsset& asset, OVAssetVersion version) {
  // The callback shares ownership of the promise: after a timeout this function returns while the
  // callback may still come, and it would then write to a promise that is gone if this were a
  // plain local.
  auto answer = std::make_shared<std::promise<RawData>>();
  auto future = answer->get_future();
  const auto caller = std::this_thread::get_id();
  ::testing::internal::CaptureStdout();
  getRawData(
      asset, version, [answer, caller](std::optional<Data> data, std::optional<std::string> type) {
        RawData result;
        result.data = std::move(data);
        result.type = std::move(type);
        // The thread and queue checks have to be made inside the callback. Once the future is
        // read, the code is back on the test's own thread.
        result.onCallingThread = std::this_thread::get_id() == caller;
        result.onConversionQueue = OrvantaCore::ImageConverter::conversionQueue()->isCurrent();
        result.onCallbackQueue = PHImageManager::defaultManager().callbackQueue()->isCurrent();
        answer->set_value(std::move(result));
      });
  // A wait of zero seconds only polls. It has to come before the long wait, after which answers
  // from a queue would look ready too.
  const bool beforeReturn = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  const bool done = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Ends the capture before the timeout check, so that the early return does not leave standard
  // output redirected for the next test.
  std::string output = ::testing::internal::GetCapturedStdout();
  if (!done) {
    ADD_FAILURE() << "getRawData did not complete";
    return {};
  }
  RawData result = future.get();
  result.beforeReturn = beforeReturn;
  result.output = std::move(output);
  return result;
}

// Lets the tables compare plain strings. A resource that exists but has an empty name gives "",
// which stays distinct from the "-" of a missing one.
std::string nameOf(const std::optional<PHAssetResource>& resource) {
  return resource ? resource->originalFilename() : "-";
}

class PhotoLibrarySourceTest : public OrvantaUploadingTest::FixtureLibraryTest {};

// The resource and the file name of the current version can differ. IMG_0001.DNG is its own
// current resource, yet its current name is IMG_0001.jpg, matching the JPEG that getRawData
// develops from it. IMG_0002.JPG has a JPEG render and keeps its stem with a lower-case extension,
// while the rendered movie keeps its name unchanged. The size is that of the unedited file, even
// where a render is the current resource.
TEST_F(PhotoLibrarySourceTest, ResourcesNamesAndSizesOfTheFixtureAssets) {
  struct Row {
    std::string asset;
    std::string current, original, fullSize, alternate, raw;  // resource names, "-" for none
    std::optional<std::string> currentFilename, originalFilename;
    std::string sizeOf;  // the file whose size the asset reports
  };
  const std::vector<Row> rows = {
      {"IMG_0001.DNG", "IMG_0001.DNG", "IMG_0001.DNG", "-", "IMG_0001.JPG", "IMG_0001.DNG",
       "IMG_0001.jpg", "IMG_0001.DNG", "IMG_0001.DNG"},
      {"IMG_0002.JPG", "IMG_0002.render.jpg", "IMG_0002.JPG", "IMG_0002.render.jpg", "-", "-",
       "IMG_0002.jpg", "IMG_0002.JPG", "IMG_0002.JPG"},
      {"IMG_0003.MOV", "IMG_0003.render.mov", "IMG_0003.MOV", "IMG_0003.render.mov", "-", "-",
       "IMG_0003.MOV", "IMG_0003.MOV", "IMG_0003.MOV"},
      {"memo.wav", "-", "-", "-", "-", "-", "memo.wav", "memo.wav", "memo.wav"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.asset);
    // The lookup reports a missing asset without stopping the test, so the assertion below is what
    // prevents a null dereference.
    const auto a = asset(row.asset);
    ASSERT_TRUE(a);
    EXPECT_EQ(nameOf(currentAssetResource(*a)), row.current);
    EXPECT_EQ(nameOf(originalAssetResource(*a)), row.original);
    EXPECT_EQ(nameOf(fullSizeAssetResource(*a)), row.fullSize);
    EXPECT_EQ(nameOf(alternatePhotoAssetResource(*a)), row.alternate);
    EXPECT_EQ(nameOf(rawAssetResource(*a)), row.raw);
    EXPECT_EQ(currentFilename(*a), row.currentFilename);
    EXPECT_EQ(originalFilename(*a), row.originalFilename);
    // file_size is unsigned and the asset's size is signed, hence the cast before comparing.
    EXPECT_EQ(size(*a), static_cast<std::int64_t>(fs::file_size(kFixture / row.sizeOf)));
  }
}

// The kind of asset decides where the callback runs. Photo files that need no conversion are
// answered on the calling thread before getRawData returns, the developed raw photo on the
// conversion queue, and videos on the image manager's callback queue. The audio memo takes the
// video route and ends there without data.
TEST_F(PhotoLibrarySourceTest, RawDataOfTheFixtureAssets) {
  enum class Gives { file, developedJPEG, nothing };
  enum class Where { callingThread, conversionQueue, callbackQueue };
  struct Row {
    std::string asset;
    OVAssetVersion version;
    Gives gives;
    std::string file;  // for Gives::file
    std::optional<std::string> type;
    Where where;
    std::string output;
  };
  // The whole of standard output is compared, so the line break belongs to the expected text.
  const std::string noVideo =
      "Unable to retrieve video asset (no video URL Asset given to requestAVAsset)\n";
  // Videos give their bytes with no type identifier, so a missing type does not by itself mean
  // failure. The original of IMG_0002.JPG is the one photo row expecting neither data nor type,
  // with the reason on standard output.
  const std::vector<Row> rows = {
      {"IMG_0001.DNG", OVAssetVersion::current, Gives::developedJPEG, "", "public.jpeg",
       Where::conversionQueue, ""},
      {"IMG_0001.DNG", OVAssetVersion::original, Gives::file, "IMG_0001.DNG", "com.adobe.raw-image",
       Where::callingThread, ""},
      {"IMG_0002.JPG", OVAssetVersion::current, Gives::file, "IMG_0002.render.jpg", "public.jpeg",
       Where::callingThread, ""},
      {"IMG_0002.JPG", OVAssetVersion::original, Gives::nothing, "", std::nullopt,
       Where::callingThread, "Mismatched data type and version\n"},
      {"IMG_0003.MOV", OVAssetVersion::current, Gives::file, "IMG_0003.render.mov", std::nullopt,
       Where::callbackQueue, ""},
      {"IMG_0003.MOV", OVAssetVersion::original, Gives::file, "IMG_0003.MOV", std::nullopt,
       Where::callbackQueue, ""},
      {"memo.wav", OVAssetVersion::current, Gives::nothing, "", std::nullopt, Where::callbackQueue,
       noVideo},
      {"memo.wav", OVAssetVersion::original, Gives::nothing, "", std::nullopt, Where::callbackQueue,
       noVideo},
  };
  TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.asset + " " + std::string(description(row.version)));
    const auto a = asset(row.asset);
    ASSERT_TRUE(a);
    const RawData got = rawData(*a, row.version);
    EXPECT_EQ(got.type, row.type);
    EXPECT_EQ(got.output, row.output);
    // These three comparisons work in both directions: a row that names one place also fails when
    // the callback is seen at another.
    EXPECT_EQ(got.onCallingThread && got.beforeReturn, row.where == Where::callingThread);
    EXPECT_EQ(got.onConversionQueue, row.where == Where::conversionQueue);
    EXPECT_EQ(got.onCallbackQueue, row.where == Where::callbackQueue);
    switch (row.gives) {
      case Gives::file:
        EXPECT_EQ(got.data, fileBytes(kFixture / row.file));
        break;
      case Gives::nothing:
        EXPECT_FALSE(got.data.has_value());
        break;
      case Gives::developedJPEG: {
        // Another decoder reads the developed photo at the raw file's size.
        ASSERT_TRUE(got.data.has_value());
        OrvantaCore::testing::writeBytes(dir / "developed.jpg", *got.data);
        // Needs the djpeg command on the machine running the tests. The output is redirected by a
        // shell, so both paths are quoted.
        ASSERT_TRUE(OrvantaCore::testing::run(
            "djpeg -pnm " + OrvantaCore::testing::quoted(dir / "developed.jpg") + " > " +
            OrvantaCore::testing::quoted(dir / "out.ppm")));
        const auto image = OrvantaCore::testing::readNetpbm(dir / "out.ppm");
        ASSERT_TRUE(image.has_value());
        // '6' is the Netpbm kind for binary colour pixels. A greyscale JPEG would make djpeg write
        // kind '5' and fail here.
        EXPECT_EQ(image->kind, '6');
        EXPECT_EQ(image->width, 32);
        EXPECT_EQ(image->height, 24);
        break;
      }
    }
  }
}

// The edge cases no folder library makes, on assets built by hand.
PHAssetResource resource(Type type, const std::string& name, const std::string& uti,
                         Map values = {}) {
  // The constructor takes the type identifier before the name, this helper the other way round;
  // both are strings, so the compiler would not notice a swap. The path does not exist, so tests
  // of names and sizes rest on the metadata alone, and a read from it has to fail.
  return PHAssetResource(type, uti, name, "/nonexistent/" + name, std::move(values));
}

// The current name gets the extension jpg when a photo resource is raw or a full-size JPEG render
// exists: B.HEIC with FullSizeRender.jpg gives B.jpg, so the stem comes from the photo and not
// from the render. A PNG render changes nothing. The original name prefers a raw resource, even an
// alternate one, as D.NEF over D.JPG.
TEST(PhotoAssetMembersTest, NamesFollowTheRawAndRenderedResources) {
  struct Row {
    std::string what;
    std::vector<PHAssetResource> resources;
    Map values;
    std::optional<std::string> currentFilename, originalFilename;
  };
  // Missing and empty names are kept apart. A raw photo with an empty name has no current name at
  // all, but its original name is the empty string. Without a photo, video or audio resource the
  // asset's "filename" value steps in, and the render rule still applies to it: H.HEIC becomes
  // H.jpg as the current name and stays H.HEIC as the original.
  const std::vector<Row> rows = {
      {"a JPEG photo, then a raw photo",
       {resource(Type::photo, "A.JPG", "public.jpeg"),
        resource(Type::photo, "A.CR2", "com.canon.cr2-raw-image")},
       {},
       "A.jpg",
       "A.CR2"},
      {"a HEIC photo and its JPEG render",
       {resource(Type::photo, "B.HEIC", "public.heic"),
        resource(Type::fullSizePhoto, "FullSizeRender.jpg", "public.jpeg")},
       {},
       "B.jpg",
       "B.HEIC"},
      {"a photo and a PNG render",
       {resource(Type::photo, "C.HEIC", "public.heic"),
        resource(Type::fullSizePhoto, "C.png", "public.png")},
       {},
       "C.HEIC",
       "C.HEIC"},
      {"a raw alternate does not make the current version a JPEG",
       {resource(Type::photo, "D.JPG", "public.jpeg"),
        resource(Type::alternatePhoto, "D.NEF", "com.nikon.raw-image")},
       {},
       "D.JPG",
       "D.NEF"},
      {"the last of photo, video and audio names the current version",
       {resource(Type::photo, "E.HEIC", "public.heic"),
        resource(Type::video, "E.MOV", "com.apple.quicktime-movie")},
       {},
       "E.MOV",
       "E.HEIC"},
      {"a resource without type identifier", {resource(Type::photo, "F", "")}, {}, "F", "F"},
      {"no resources: the asset's file name", {}, {{"filename", "G.JPG"}}, "G.JPG", "G.JPG"},
      {"no resources and a file name that is no text",
       {},
       {{"filename", 7}},
       std::nullopt,
       std::nullopt},
      {"a raw photo without a name to give the extension to",
       {resource(Type::photo, "", "com.adobe.raw-image")},
       {},
       std::nullopt,
       ""},
      {"only renders: the asset's file name",
       {resource(Type::fullSizePhoto, "H.render.jpg", "public.jpeg")},
       {{"filename", "H.HEIC"}},
       "H.jpg",
       "H.HEIC"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The media type is image in each row, also in the one with a movie resource, so E.MOV shows
    // that the name follows the resources.
    const PHAsset asset("id", PHAssetMediaType::image, row.resources, row.values);
    EXPECT_EQ(currentFilename(asset), row.currentFilename);
    EXPECT_EQ(originalFilename(asset), row.originalFilename);
  }
}

// A size is accepted only as an integer of zero or more. Doubles, numeric text and booleans are
// not converted, even where the value would be exact, as with 1234.0; they count as no size.
TEST(PhotoAssetMembersTest, SizeIsANonNegativeIntegerFileSize) {
  const std::vector<std::pair<Map, std::optional<std::int64_t>>> rows = {
      {{{"fileSize", 1234}}, 1234},
      {{{"fileSize", 0}}, 0},
      {{{"fileSize", -1}}, std::nullopt},
      {{{"fileSize", std::numeric_limits<std::int64_t>::min()}}, std::nullopt},
      {{{"fileSize", 1234.0}}, std::nullopt},
      {{{"fileSize", "1234"}}, std::nullopt},
      {{{"fileSize", true}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [values, expected] : rows) {
    const auto r = resource(Type::photo, "A.JPG", "public.jpeg", values);
    EXPECT_EQ(size(r), expected);
    // An asset with a single resource has to report the same size as that resource.
    EXPECT_EQ(size(PHAsset("id", PHAssetMediaType::image, {r})), expected);
  }
  EXPECT_EQ(size(PHAsset("id", PHAssetMediaType::image, {})), std::nullopt);
  // The first resource of any type counts.
  EXPECT_EQ(size(PHAsset("id", PHAssetMediaType::image,
                         {resource(Type::fullSizePhoto, "R.jpg", "public.jpeg", {{"fileSize", 5}}),
                          resource(Type::photo, "P.jpg", "public.jpeg", {{"fileSize", 9}})})),
            5);
}

// Each failure ends in a completed callback without data, with the reason on standard output. A
// video that cannot be opened prints two lines, first the file error and then the general one. An
// asset of unknown media type takes the video route even though it holds a photo resource.
TEST(PhotoAssetMembersTest, RawDataFailuresSayWhyAndGiveNothing) {
  TempDir dir;
  // The file exists, so what fails later is the developing and not the opening.
  OrvantaTesting::writeFile(dir / "broken.dng", "not a raw file");
  const std::vector<std::pair<PHAsset, std::string>> rows = {
      {PHAsset("image", PHAssetMediaType::image,
               {resource(Type::photo, "gone.jpg", "public.jpeg")}),
       "Unable to retrieve raw image data\n"},
      {PHAsset("video", PHAssetMediaType::video,
               {resource(Type::video, "gone.mov", "com.apple.quicktime-movie")}),
       "Cannot open /nonexistent/gone.mov: No such file or directory\n"
       "Unable to retrieve raw video data\n"},
      {PHAsset("video", PHAssetMediaType::video, {}),
       "Unable to retrieve video asset (no video URL Asset given to requestAVAsset)\n"},
      {PHAsset("unknown", PHAssetMediaType::unknown,
               {resource(Type::photo, "gone.jpg", "public.jpeg")}),
       "Unable to retrieve video asset (no video URL Asset given to requestAVAsset)\n"},
  };
  for (const auto& [asset, output] : rows) {
    SCOPED_TRACE(asset.localIdentifier());
    const RawData got = rawData(asset, OVAssetVersion::current);
    EXPECT_FALSE(got.data.has_value());
    EXPECT_FALSE(got.type.has_value());
    EXPECT_EQ(got.output, output);
  }
  // A raw file that does not develop gives no data, still as a JPEG.
  const PHAsset broken(
      "broken", PHAssetMediaType::image,
      {PHAssetResource(Type::photo, "com.adobe.raw-image", "broken.dng", dir / "broken.dng")});
  // The type identifier alone marks this asset as raw. The current version is asked for because
  // that is the one that gets developed; the original of a raw photo is handed out as it is.
  const RawData got = rawData(broken, OVAssetVersion::current);
  EXPECT_FALSE(got.data.has_value());
  // The type is set although there is no data, so a caller has to test the data to detect failure.
  EXPECT_EQ(got.type, "public.jpeg");
  EXPECT_TRUE(got.onConversionQueue);
}

// The provider reduces the ways of getting no data to a single error. A movie without a type
// identifier still counts as success, and its missing type is passed on.
TEST_F(PhotoLibrarySourceTest, DataProviderHandsOverTheDataOrFails) {
  struct Row {
    std::string asset;
    OVAssetVersion version;
    std::optional<std::string> file;  // nothing: failedToGetData
    std::optional<std::string> type;
  };
  const std::vector<Row> rows = {
      {"IMG_0002.JPG", OVAssetVersion::current, "IMG_0002.render.jpg", "public.jpeg"},
      {"IMG_0001.DNG", OVAssetVersion::original, "IMG_0001.DNG", "com.adobe.raw-image"},
      {"IMG_0003.MOV", OVAssetVersion::original, "IMG_0003.MOV", std::nullopt},
      {"IMG_0002.JPG", OVAssetVersion::original, std::nullopt, std::nullopt},
      {"memo.wav", OVAssetVersion::current, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.asset + " " + std::string(description(row.version)));
    PHAssetDataProvider provider(asset(row.asset), row.version);
    EXPECT_EQ(provider.version(), row.version);
    auto answer = std::make_shared<std::promise<OrvantaPlatform::Result<OrvantaCore::TypedData>>>();
    auto future = answer->get_future();
    ::testing::internal::CaptureStdout();
    // What is printed during this call is captured and dropped; the texts themselves are compared
    // in RawDataOfTheFixtureAssets.
    provider.getData([answer](auto result) { answer->set_value(std::move(result)); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ::testing::internal::GetCapturedStdout();
    const auto result = future.get();
    if (!row.file) {
      EXPECT_THAT(result, ErrorIs(PHAssetDataProvider::Error::failedToGetData));
      // The same error again by domain and number, which would catch a renamed domain or a
      // renumbered case that the enum comparison above cannot show.
      EXPECT_THAT(result, ErrorIs("OrvantaUploading.PHAssetDataProvider.Error", 0));
      // A failed result holds no value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->data, fileBytes(kFixture / *row.file));
    EXPECT_EQ(result->type, row.type);
  }
}

// Each row is checked in both directions, so a mapping to the request options and back has to
// return the version it started from.
TEST(AssetVersionTest, RawValuesTextsAndRequestVersions) {
  struct Row {
    OVAssetVersion version;
    std::int16_t raw;
    std::string text;
    PHImageRequestOptionsVersion image;
    PHVideoRequestOptionsVersion video;
  };
  const std::vector<Row> rows = {
      {OVAssetVersion::current, 0, "current", PHImageRequestOptionsVersion::current,
       PHVideoRequestOptionsVersion::current},
      {OVAssetVersion::original, 1, "original", PHImageRequestOptionsVersion::original,
       PHVideoRequestOptionsVersion::original},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(static_cast<std::int16_t>(row.version), row.raw);
    EXPECT_EQ(assetVersionFromRawValue(row.raw), row.version);
    EXPECT_EQ(description(row.version), row.text);
    EXPECT_EQ(toPHImageRequestOptionsVersion(row.version), row.image);
    EXPECT_EQ(toPHVideoRequestOptionsVersion(row.version), row.video);
    EXPECT_EQ(assetVersion(row.image), row.version);
    EXPECT_EQ(assetVersion(row.video), row.version);
  }
  // The numbers differ between the enums: original is 1 in OVAssetVersion and for videos but 2 for
  // images. A plain cast would therefore pick the wrong image version, and the conversion has to
  // go case by case.
  EXPECT_EQ(static_cast<int>(PHImageRequestOptionsVersion::original), 2);
  EXPECT_EQ(static_cast<int>(PHVideoRequestOptionsVersion::original), 1);
  // This image version has no counterpart in OVAssetVersion, which is why the conversion back
  // gives an optional.
  EXPECT_EQ(assetVersion(PHImageRequestOptionsVersion::unadjusted), std::nullopt);
  // Covers the neighbours of the valid values 0 and 1 and both ends of the 16-bit range.
  for (std::int16_t raw : {-1, 2, 7, 32767, -32768})
    EXPECT_EQ(assetVersionFromRawValue(raw), std::nullopt) << raw;

  // Case is ignored, but the whole text has to match: a prefix, a trailing space or the raw number
  // as text is refused, and a non-ASCII first letter is not taken for a plain O.
  const std::vector<std::pair<std::string, std::optional<OVAssetVersion>>> texts = {
      {"current", OVAssetVersion::current},
      {"CURRENT", OVAssetVersion::current},
      {"Original", OVAssetVersion::original},
      {"ORIGINAL", OVAssetVersion::original},
      {"", std::nullopt},
      {"orig", std::nullopt},
      {"original ", std::nullopt},
      {"0", std::nullopt},
      {"\xC3\x96RIGINAL", std::nullopt},
  };
  for (const auto& [text, version] : texts) EXPECT_EQ(assetVersionFromText(text), version) << text;
}

}  // namespace
}  // namespace OrvantaUploading
