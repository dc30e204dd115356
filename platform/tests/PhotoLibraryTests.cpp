#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "orvanta/platform/photos/PHImageManager.h"
#include "orvanta/platform/photos/PHPhotoLibrary.h"
#include "orvanta/testing/MediaFiles.h"
#include "orvanta/testing/PhotoLibraryFixture.h"
#include "orvanta/testing/TestSupport.h"

namespace OrvantaPlatform {
namespace {

namespace fs = std::filesystem;
using OrvantaTesting::TempDir;
using Type = PHAssetResourceType;

using OrvantaTesting::fileBytes;

// Shared by the tests and only read, so tests that need other contents work in a temporary folder.
const fs::path kFixture = OrvantaTesting::photoLibraryFixture();

// Reports a failed opening but still returns null, because EXPECT does not end the test; callers
// follow it with ASSERT_TRUE before using the library.
std::shared_ptr<const PHPhotoLibrary> openLibrary(const fs::path& folder) {
  auto library = OrvantaTesting::openPhotoLibrary(folder);
  EXPECT_TRUE(library) << folder;
  return library;
}

// Like openLibrary, returns null after recording the failure, so callers must check the result.
PHAssetPtr assetNamed(const PHPhotoLibrary& library, const std::string& filename) {
  auto asset = OrvantaTesting::assetNamed(library, filename);
  EXPECT_TRUE(asset) << "no asset " << filename;
  return asset;
}

TEST(PhotoLibraryTest, GroupsTheFixtureFilesByBaseName) {
  struct Resource {
    Type type;
    std::string name;
    std::string uti;
  };
  struct Row {
    std::string filename;
    PHAssetMediaType mediaType;
    std::vector<Resource> resources;
  };
  // Seven files form four assets. A raw file is the photo and the JPEG beside it the alternate,
  // while a ".render" file becomes the full-size version of the image or video it belongs to. Rows
  // and resources are compared by position, so their order is part of what is checked.
  const std::vector<Row> rows = {
      {"IMG_0001.DNG",
       PHAssetMediaType::image,
       {{Type::photo, "IMG_0001.DNG", "com.adobe.raw-image"},
        {Type::alternatePhoto, "IMG_0001.JPG", "public.jpeg"}}},
      {"IMG_0002.JPG",
       PHAssetMediaType::image,
       {{Type::photo, "IMG_0002.JPG", "public.jpeg"},
        {Type::fullSizePhoto, "IMG_0002.render.jpg", "public.jpeg"}}},
      {"IMG_0003.MOV",
       PHAssetMediaType::video,
       {{Type::video, "IMG_0003.MOV", "com.apple.quicktime-movie"},
        {Type::fullSizeVideo, "IMG_0003.render.mov", "com.apple.quicktime-movie"}}},
      {"memo.wav",
       PHAssetMediaType::audio,
       {{Type::audio, "memo.wav", "com.microsoft.waveform-audio"}}},
  };
  const auto library = openLibrary(kFixture);
  ASSERT_TRUE(library);
  // The README beside the media files is no asset.
  ASSERT_EQ(library->assets().size(), rows.size());
  // The fixed 5 and the [89AB] are the version and variant digits of a name-based UUID, written in
  // upper case and followed by a constant suffix.
  const std::regex identifier(
      "[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}/L0/001");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].filename);
    const auto& asset = *library->assets()[i];
    EXPECT_EQ(*asset.value("filename")->asString(), rows[i].filename);
    EXPECT_EQ(asset.mediaType(), rows[i].mediaType);
    EXPECT_TRUE(std::regex_match(asset.localIdentifier(), identifier)) << asset.localIdentifier();
    ASSERT_EQ(asset.resources().size(), rows[i].resources.size());
    for (std::size_t r = 0; r < rows[i].resources.size(); ++r) {
      const auto& resource = asset.resources()[r];
      const auto& expected = rows[i].resources[r];
      EXPECT_EQ(resource.type(), expected.type);
      EXPECT_EQ(resource.originalFilename(), expected.name);
      EXPECT_EQ(resource.uniformTypeIdentifier(), expected.uti);
      // Read through the generic key lookup and compared with the size on disk, so no number has
      // to be kept here.
      EXPECT_EQ(resource.value("fileSize")->asInteger(),
                static_cast<std::int64_t>(fs::file_size(kFixture / expected.name)));
    }
  }
}

// The files whose bytes depend on no encoder's version are the generator's
// to the byte; the others are checked for what they hold by the suites.
TEST(PhotoLibraryTest, TheFixtureIsWhatItsGeneratorWrites) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : OrvantaTesting::photoLibraryFiles()) {
    names.insert(name);
    EXPECT_TRUE(fs::exists(kFixture / name)) << name;
    if (name == "IMG_0001.DNG" || name == "memo.wav") {
      EXPECT_EQ(fileBytes(kFixture / name), bytes) << name;
    }
  }
  EXPECT_EQ(names.size(), 7u);
}

TEST(PhotoLibraryTest, LocalIdentifiersStayAcrossOpeningsAndDifferBetweenLibraries) {
  TempDir dir;
  // Same files in another place: the identifiers must differ, so they cannot depend on names and
  // contents alone.
  fs::copy(kFixture, dir / "copy");
  const auto first = openLibrary(kFixture);
  // Another spelling of the same folder, with a dot and a trailing separator, must lead to the
  // same identifiers.
  const auto again = openLibrary(kFixture / "." / "");
  const auto copy = openLibrary(dir / "copy");
  ASSERT_TRUE(first && again && copy);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < first->assets().size(); ++i) {
    EXPECT_EQ(first->assets()[i]->localIdentifier(), again->assets()[i]->localIdentifier());
    seen.insert(first->assets()[i]->localIdentifier());
    seen.insert(copy->assets()[i]->localIdentifier());
  }
  // Four assets in two libraries give eight identifiers, and the set would be smaller if any two
  // were equal.
  EXPECT_EQ(seen.size(), 2 * first->assets().size());
}

TEST(PhotoLibraryTest, TakesARawFileAsThePhotoAndPassesOverWhatIsNoMedia) {
  TempDir dir;
  // The group "a" has a raw file, a JPEG and a render, and "b" two ordinary images. The last three
  // names are to be skipped: a hidden file, a text file and one without extension.
  for (const std::string name : {"b.JPG", "b.heic", "a.jpg", "a.nef", "a.render.JPG",
                                 "x.render.m4a", ".hidden.jpg", "notes.txt", "noextension"})
    OrvantaTesting::writeFile(dir / name, "bytes");
  // A directory is no asset even when its name ends like an image.
  fs::create_directory(dir / "sub.jpg");
  const auto library = openLibrary(dir.path());
  ASSERT_TRUE(library);
  // The groups are a, b and x.render, in that order.
  ASSERT_EQ(library->assets().size(), 3u);
  // Writes each resource as its type number and file name, so one string comparison covers types,
  // names and order.
  auto describe = [](const PHAsset& asset) {
    std::string out;
    for (const auto& r : asset.resources())
      out += std::to_string(static_cast<int>(r.type())) + ":" + r.originalFilename() + " ";
    return out;
  };
  // The raw file comes first although a.jpg sorts before it, and the upper-case extension of the
  // render is recognised.
  EXPECT_EQ(describe(*library->assets()[0]), "1:a.nef 4:a.jpg 5:a.render.JPG ");
  EXPECT_EQ(describe(*library->assets()[1]), "1:b.JPG 4:b.heic ");
  // Audio has no renders: the marker stays part of the base name.
  EXPECT_EQ(describe(*library->assets()[2]), "3:x.render.m4a ");
}

TEST(PhotoLibraryTest, AFolderThatCannotBeReadIsAnError) {
  TempDir dir;
  OrvantaTesting::writeFile(dir / "file.jpg", "bytes");
  // One path does not exist and the other is a plain file; both must give an error that names the
  // path's last part.
  for (const fs::path& folder : {dir / "missing", dir / "file.jpg"}) {
    auto library = PHPhotoLibrary::open(folder);
    ASSERT_FALSE(library.ok()) << folder;
    EXPECT_NE(library.error()->localizedDescription().find(folder.filename().string()),
              std::string::npos);
  }
}

TEST(ImageManagerTest, ImageRequestsGiveTheChosenResourcesBytesAndType) {
  struct Row {
    std::string asset;
    PHImageRequestOptionsVersion version;
    std::optional<std::string> file;  // nothing: no data
    std::optional<std::string> uti;
  };
  // The current version prefers the render and falls back to the photo when there is none, as with
  // the DNG. The original and unadjusted versions pass over the render. Video and audio assets
  // give neither data nor type, but the callback is still made.
  const std::vector<Row> rows = {
      {"IMG_0001.DNG", PHImageRequestOptionsVersion::current, "IMG_0001.DNG",
       "com.adobe.raw-image"},
      {"IMG_0001.DNG", PHImageRequestOptionsVersion::original, "IMG_0001.DNG",
       "com.adobe.raw-image"},
      {"IMG_0002.JPG", PHImageRequestOptionsVersion::current, "IMG_0002.render.jpg", "public.jpeg"},
      {"IMG_0002.JPG", PHImageRequestOptionsVersion::original, "IMG_0002.JPG", "public.jpeg"},
      {"IMG_0002.JPG", PHImageRequestOptionsVersion::unadjusted, "IMG_0002.JPG", "public.jpeg"},
      {"IMG_0003.MOV", PHImageRequestOptionsVersion::current, std::nullopt, std::nullopt},
      {"memo.wav", PHImageRequestOptionsVersion::original, std::nullopt, std::nullopt},
  };
  const auto library = openLibrary(kFixture);
  ASSERT_TRUE(library);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.asset + " version " + std::to_string(static_cast<int>(row.version)));
    const auto asset = assetNamed(*library, row.asset);
    ASSERT_TRUE(asset);
    for (bool synchronous : {true, false}) {
      PHImageRequestOptions options;
      options.synchronous = synchronous;
      options.version = row.version;
      struct Answer {
        std::thread::id thread;
        bool onCallbackQueue;
        std::optional<Data> data;
        std::optional<std::string> uti;
      };
      // Shared with the callback, so the promise still exists if the answer arrives after this
      // pass of the loop has given up waiting.
      auto answer = std::make_shared<std::promise<Answer>>();
      auto future = answer->get_future();
      PHImageManager::defaultManager().requestImageData(
          *asset, options, [answer](std::optional<Data> data, std::optional<std::string> uti) {
            answer->set_value({std::this_thread::get_id(),
                               PHImageManager::defaultManager().callbackQueue()->isCurrent(),
                               std::move(data), std::move(uti)});
          });
      // A synchronous request must have answered before it returned, hence a wait of zero; the
      // other gets up to ten seconds.
      EXPECT_EQ(future.wait_for(std::chrono::seconds(synchronous ? 0 : 10)),
                std::future_status::ready);
      // Without an answer get() would block, so the failure already recorded has to do and the
      // next case is tried.
      if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
      auto [thread, onCallbackQueue, data, uti] = future.get();
      // A synchronous answer comes on the calling thread and outside the callback queue; an
      // asynchronous one is the reverse in both respects.
      EXPECT_EQ(thread == std::this_thread::get_id(), synchronous);
      EXPECT_EQ(onCallbackQueue, !synchronous);
      EXPECT_EQ(uti, row.uti);
      EXPECT_EQ(data, row.file ? std::optional(fileBytes(kFixture / *row.file)) : std::nullopt);
    }
  }
}

TEST(ImageManagerTest, VideoRequestsGiveTheChosenVideoOnTheCallbackQueue) {
  struct Row {
    std::string asset;
    PHVideoRequestOptionsVersion version;
    std::optional<std::string> file;
  };
  // The choice follows the same pattern as for images: the render for current, the untouched file
  // for original, and nothing for assets that are not videos.
  const std::vector<Row> rows = {
      {"IMG_0003.MOV", PHVideoRequestOptionsVersion::current, "IMG_0003.render.mov"},
      {"IMG_0003.MOV", PHVideoRequestOptionsVersion::original, "IMG_0003.MOV"},
      {"IMG_0002.JPG", PHVideoRequestOptionsVersion::current, std::nullopt},
      {"memo.wav", PHVideoRequestOptionsVersion::current, std::nullopt},
  };
  const auto library = openLibrary(kFixture);
  ASSERT_TRUE(library);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.asset);
    const auto asset = assetNamed(*library, row.asset);
    ASSERT_TRUE(asset);
    PHVideoRequestOptions options;
    options.version = row.version;
    // Carries whether the answer came on the callback queue together with the video, as this can
    // be asked only inside the callback.
    auto answer = std::make_shared<std::promise<std::pair<bool, std::optional<AVURLAsset>>>>();
    auto future = answer->get_future();
    PHImageManager::defaultManager().requestAVAsset(
        *asset, options, [answer](std::optional<AVURLAsset> video) {
          answer->set_value(
              {PHImageManager::defaultManager().callbackQueue()->isCurrent(), std::move(video)});
        });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [onQueue, video] = future.get();
    EXPECT_TRUE(onQueue);
    // Has to stop the test on a mismatch, because the block below reads row.file whenever there is
    // a video.
    ASSERT_EQ(video.has_value(), row.file.has_value());
    if (video) {
      // The library answers with resolved paths, so the fixture folder is made canonical before
      // the comparison.
      EXPECT_EQ(fs::path(video->url.path()), fs::canonical(kFixture) / *row.file);
    }
  }
}

TEST(ImageManagerTest, AnImageWhoseFileIsGoneGivesNothing) {
  TempDir dir;
  OrvantaTesting::writeFile(dir / "gone.jpg", "bytes");
  const auto library = openLibrary(dir.path());
  ASSERT_TRUE(library);
  // Deleted after opening, so the library still lists the asset and the loss shows only when its
  // bytes are read.
  fs::remove(dir / "gone.jpg");
  PHImageRequestOptions options;
  // The callback runs before the request returns, which is why it may capture local variables by
  // reference.
  options.synchronous = true;
  bool called = false;
  PHImageManager::defaultManager().requestImageData(
      *library->assets().at(0), options,
      [&](std::optional<Data> data, std::optional<std::string> uti) {
        called = true;
        EXPECT_FALSE(data.has_value());
        EXPECT_FALSE(uti.has_value());
      });
  // A failed read must still be answered; a caller waiting for the callback would otherwise learn
  // nothing.
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace OrvantaPlatform
