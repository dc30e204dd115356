/*
 * Tests the manager that decides whether a file extension is accepted, for a named user or for
 * nobody in particular. A fixed provider stands behind it and logs each call, so the tests can
 * check both the decision and how often, and under which name, the provider was asked. The
 * decision falls back from the user's limit for a type to the built-in default when that user has
 * none. The built-in defaults are checked value by value, as the fallback rests on them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/model/BaseUploadLimits.h"
#include "orvanta/model/FileType.h"
#include "orvanta/model/UploadLimitsManager.h"
#include "orvanta/platform/net/URL.h"

using namespace OrvantaModel;

namespace {

// Fills in the type and the extensions and leaves the other fields at their defaults, since
// acceptance is what these tests look at.
std::shared_ptr<const BaseUploadLimit> limitOf(FileType type, std::set<std::string> extensions) {
  BaseUploadLimit::Fields fields;
  fields.type = type;
  fields.acceptedFileExtensions = std::move(extensions);
  return std::make_shared<const BaseUploadLimit>(std::move(fields));
}

// Answers every synchronous call with the same limits and records the names
// asked for.
class FixedProvider final : public UploadLimitsProvider {
 public:
  explicit FixedProvider(UploadLimitsPtr limits) : limits_(std::move(limits)) {}
  void getUploadLimits(const std::string& username, Handler handler) override {
    // The prefix keeps asynchronous requests apart from synchronous ones in the shared log.
    record("async:" + username);
    // Runs the handler before returning, so a test may read the delivered value right after the
    // call.
    if (handler) handler(limits_);
  }
  UploadLimitsPtr getUploadLimitsSync(const std::string& username) override {
    record(username);
    return limits_;
  }
  void refresh() override { record("refresh"); }

  std::vector<std::string> asked() const {
    std::lock_guard lock(m_);
    return asked_;
  }

 private:
  void record(std::string what) {
    std::lock_guard lock(m_);
    asked_.push_back(std::move(what));
  }
  UploadLimitsPtr limits_;
  mutable std::mutex m_;
  std::vector<std::string> asked_;
};

// A user whose limits accept "dng" as raw and "mov" as an image, and have no
// image limit of the usual kind.
UploadLimitsPtr rawAndOddImageLimits(bool withImage) {
  auto raw = limitOf(FileType::raw, {"dng"});
  // "JPG" is in capitals on purpose: it shows that a user's own entries are not normalised before
  // the comparison.
  auto image = withImage ? limitOf(FileType::image, {"mov", "JPG"}) : nullptr;
  std::vector<UploadLimitPtr> all{raw};
  if (image) all.push_back(image);
  // The raw and image limits sit in their own slots; the two null arguments mean that this user
  // has no sidecar or video limit, so the defaults decide those.
  return std::make_shared<const BaseUploadLimits>(all, std::set<std::string>{"dng"}, image, raw,
                                                  nullptr, nullptr,
                                                  "/api/v2/user/alice!uploadlimits");
}

}  // namespace

TEST(FileTypeTest, RawValuesAreExactAndCaseSensitive) {
  // Paired by index with kAllFileTypes, so both must keep the same order and length.
  const char* raws[] = {"Image", "RAW", "Sidecar", "Video"};
  for (std::size_t i = 0; i < kAllFileTypes.size(); ++i) {
    EXPECT_EQ(rawValue(kAllFileTypes[i]), raws[i]);
    EXPECT_EQ(fileTypeFromRawValue(raws[i]), kAllFileTypes[i]);
  }
  for (const char* other : {"image", "Raw", "VIDEO", "", " Image"}) {
    EXPECT_EQ(fileTypeFromRawValue(other), std::nullopt) << other;
  }
}

TEST(UploadLimitsDefaultsTest, ImageAndVideoLimitsWithTheirUnion) {
  const auto& image = *UploadLimitsManager::defaultImageUploadLimit();
  std::vector<std::string> imageTypes;
  for (const auto& info : image.acceptedFileTypes()) {
    imageTypes.push_back(info->fileExtension());
    EXPECT_TRUE(info->magicBytes().empty());
    EXPECT_EQ(info->magicBytesOffset(), 0u);
    EXPECT_EQ(info->mimeType(), "");
  }
  // The type entries keep their order and lack "gif", while the set of extensions below has it.
  // Acceptance must therefore go by the set.
  EXPECT_EQ(imageTypes, (std::vector<std::string>{"jpg", "jpeg", "png", "heic"}));
  EXPECT_EQ(image.acceptedFileExtensions(),
            (std::set<std::string>{"jpg", "jpeg", "png", "gif", "heic"}));
  EXPECT_EQ(image.maxPixels(), 4000000000u);
  EXPECT_EQ(image.maxSize(), 524288000u);
  EXPECT_FALSE(image.maxDuration() || image.minHeight() || image.minWidth());
  EXPECT_EQ(image.type(), FileType::image);

  const auto& video = *UploadLimitsManager::defaultVideoUploadLimit();
  EXPECT_EQ(video.acceptedFileTypes().size(), 13u);
  // Counted from zero, so this is the eleventh entry; the order of the list is part of what is
  // checked.
  EXPECT_EQ(video.acceptedFileTypes()[10]->fileExtension(), "mov");
  EXPECT_EQ(video.acceptedFileExtensions().size(), 13u);
  EXPECT_EQ(video.maxDuration(), 1320u);
  EXPECT_EQ(video.maxSize(), 3221225472u);
  EXPECT_EQ(video.minHeight(), 240u);
  EXPECT_EQ(video.minWidth(), 320u);
  EXPECT_FALSE(video.maxPixels());
  EXPECT_TRUE(video.acceptedMimeTypes().empty() && video.additionalKnownFileTypes().empty());

  const auto& limits = *UploadLimitsManager::defaultUploadLimits();
  EXPECT_EQ(limits.uri(), "default");
  // 5 image and 13 video extensions make 18, so the two sets have none in common.
  EXPECT_EQ(limits.allAcceptedFileExtensions().size(), 18u);
  ASSERT_EQ(limits.allUploadLimits().size(), 2u);
  // Compares pointers: the combined limits must share the individual default limits and not hold
  // equal copies.
  EXPECT_EQ(limits.imageUploadLimit(), UploadLimitsManager::defaultImageUploadLimit());
  EXPECT_EQ(limits.videoUploadLimit(), UploadLimitsManager::defaultVideoUploadLimit());
  EXPECT_FALSE(limits.rawUploadLimit() || limits.sidecarUploadLimit());
  // Built once.
  EXPECT_EQ(&UploadLimitsManager::defaultUploadLimits(),
            &UploadLimitsManager::defaultUploadLimits());
}

TEST(UploadLimitsManagerTest, AcceptanceTable) {
  // One row gives an extension, an optional user and the four expected answers. More than one may
  // be true, because each type is judged on its own.
  struct Row {
    const char* extension;
    // Without a name the provider's limits play no part: "dng" is refused for nobody although the
    // provider would accept it as raw.
    std::optional<std::string> username;
    bool userHasImageLimit;
    bool image, raw, sidecar, video;
  } rows[] = {
      {" JPG", std::nullopt, false, true, false, false, false},
      {"gif", std::nullopt, false, true, false, false, false},  // no file-type entry names it
      {"dng", std::nullopt, false, false, false, false, false},
      {"MOV", std::nullopt, false, false, false, false, true},
      {"\tpng \t", std::nullopt, false, true, false, false, false},
      {"jpg\n", std::nullopt, false, false, false, false, false},  // line breaks are not trimmed
      // The user's limits: raw accepts dng; no image limit, so the default decides.
      {"dng", "alice", false, false, true, false, false},
      {"jpg", "alice", false, true, false, false, false},
      // The user's image limit decides, its own entries as they are.
      {"mov", "alice", true, true, false, false, true},
      {"jpg", "alice", true, false, false, false, false},
      {"JPG", "alice", true, false, false, false, false},
  };
  // Take "mov" for alice with an image limit: her image entry accepts it, and as she has no video
  // limit the default accepts it as video too. "JPG" for her is lowercased to "jpg", which does
  // not equal her entry "JPG", and the default is not tried because she does have an image limit.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("[") + row.extension + "] " + row.username.value_or("(none)") +
                 (row.userHasImageLimit ? " with image limit" : ""));
    UploadLimitsManager manager(
        std::make_shared<FixedProvider>(rawAndOddImageLimits(row.userHasImageLimit)));
    EXPECT_EQ(manager.isAcceptedImageFileType(row.extension, row.username), row.image);
    EXPECT_EQ(manager.isAcceptedRawFileType(row.extension, row.username), row.raw);
    EXPECT_EQ(manager.isAcceptedSidecarFileType(row.extension, row.username), row.sidecar);
    EXPECT_EQ(manager.isAcceptedVideoFileType(row.extension, row.username), row.video);
  }
}

TEST(UploadLimitsManagerTest, NamesAreTrimmedOfSpacesAndTabsOnly) {
  // The provider delivers null limits, so acceptance comes from the default image limit, yet the
  // name is still passed on and logged.
  auto provider = std::make_shared<FixedProvider>(nullptr);
  UploadLimitsManager manager(provider);
  EXPECT_TRUE(manager.isAcceptedImageFileType("jpg", std::string(" \tAlice Smith\t ")));
  EXPECT_TRUE(manager.isAcceptedImageFileType("jpg", std::string("bob\n")));
  // The space inside the first name and the line break after the second are kept; spaces and tabs
  // go from the ends alone.
  EXPECT_EQ(provider->asked(), (std::vector<std::string>{"Alice Smith", "bob\n"}));
}

TEST(UploadLimitsManagerTest, AcceptedFileTypeRunsTheChecksInOrder) {
  auto provider = std::make_shared<FixedProvider>(rawAndOddImageLimits(false));
  UploadLimitsManager manager(provider);
  auto url = [](const char* path) { return OrvantaPlatform::URL::fileURL(path); };

  EXPECT_EQ(manager.getAcceptedFileType(url("/p/a.JPG"), std::nullopt), FileType::image);
  EXPECT_EQ(manager.getAcceptedFileType(url("/p/a.mov"), std::nullopt), FileType::video);
  EXPECT_EQ(manager.getAcceptedFileType(url("/p/a.dng"), std::nullopt), std::nullopt);
  // A path without an extension matches no type and gives nothing.
  EXPECT_EQ(manager.getAcceptedFileType(url("/p/noextension"), std::nullopt), std::nullopt);
  // Four lookups without a name must leave the provider unasked.
  EXPECT_TRUE(provider->asked().empty());

  // Alice has no image limit and the default image limit refuses "dng", so the search goes on to
  // raw, where her own limit accepts it and the search stops.
  EXPECT_EQ(manager.getAcceptedFileType(url("/p/a.dng"), "alice"), FileType::raw);
  // Image, then raw: each check asks on its own.
  EXPECT_EQ(provider->asked(), (std::vector<std::string>{"alice", "alice"}));
  EXPECT_EQ(manager.getAcceptedFileType(url("/p/a.xyz"), "alice"), std::nullopt);
  // An extension that nobody accepts goes through all four checks, each with its own request: 2
  // earlier requests plus 4 make 6.
  EXPECT_EQ(provider->asked().size(), 6u);
}

TEST(UploadLimitsManagerTest, ProviderCallsArePassedOn) {
  auto limits = rawAndOddImageLimits(true);
  auto provider = std::make_shared<FixedProvider>(limits);
  UploadLimitsManager manager(provider);
  EXPECT_EQ(manager.uploadLimitsProvider(), provider);
  UploadLimitsPtr delivered;
  // The capture by reference works here because the provider delivers before the call returns.
  manager.getUploadLimits("alice", [&](const UploadLimitsPtr& l) { delivered = l; });
  EXPECT_EQ(delivered, limits);
  EXPECT_EQ(manager.getUploadLimitsSync("bob"), limits);
  // An empty handler must be passed along without being called; the log below shows that the
  // request still arrives.
  manager.getUploadLimits("carol", nullptr);
  manager.refresh();
  EXPECT_EQ(provider->asked(),
            (std::vector<std::string>{"async:alice", "bob", "async:carol", "refresh"}));

  // Without a provider the defaults decide.
  UploadLimitsManager bare(nullptr);
  EXPECT_TRUE(bare.isAcceptedImageFileType("heic", "alice"));
  // The fallback applies to acceptance checks alone. Asking for the limits themselves without a
  // provider gives null, not the defaults.
  EXPECT_EQ(bare.getUploadLimitsSync("alice"), nullptr);
}
