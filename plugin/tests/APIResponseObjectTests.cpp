#include "orvanta/plugin/API/APIResponseObject.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/Matchers.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaAmbrelPlugin;
using OrvantaPlatform::Array;
using OrvantaPlatform::Map;
using OrvantaPlatform::ScopedLogCapture;
using OrvantaPlatform::Value;

namespace {

// Bad JSON is a non-fatal failure and yields an empty map, so the calling test goes on. An empty
// map has no "Uri", so the create() call that follows returns null and the test's own ASSERT stops
// it.
Map parse(std::string_view json) {
  auto v = Value::fromJSON(json);
  EXPECT_THAT(v, IsOk()) << json;
  return v.ok() && v->isMap() ? *v->asMap() : Map{};
}

// Sets value at a "."-separated path, creating the maps on the way.
void put(Map& map, std::string_view path, Value value) {
  // Each call handles one path segment: "Uris.Album.Album" first opens "Uris", then "Album" inside
  // it, and sets the last "Album" once no dot is left.
  auto dot = path.find('.');
  if (dot == std::string_view::npos) {
    map.set(std::string(path), std::move(value));
    return;
  }
  // Indexing adds the key if it is absent. Anything there that is not a map, text or a number
  // included, is replaced by an empty map, while an existing map keeps its other entries, so
  // several paths under "Uris" can be put one after another.
  Value& next = map[path.substr(0, dot)];
  if (!next.isMap()) next = Map{};
  put(*next.asMap(), path.substr(dot + 1), std::move(value));
}

// SecurityType and EffectiveSecurityType differ on purpose of the checks: an accessor reading the
// wrong key would return the other value. There is no effective privacy key, which
// ForwardsTheNodeRecord relies on.
Map nodeJSON() {
  return parse(R"({
    "Uri": "/api/v2/node/n1", "Name": "Published from Ambrel", "NodeID": "n1",
    "Type": "Album", "UrlName": "Published-from-Ambrel", "WebUri": "https://x/n1",
    "SecurityType": "None", "EffectiveSecurityType": "Password",
    "Privacy": "Private", "HasChildren": false
  })");
}

// A node becomes an album node through the expanded record at "Uris.Album.Album". The album's
// "Uri" there is separate from the node's own, so albumUri() and uri() can be told apart.
Map albumNodeJSON() {
  Map m = nodeJSON();
  put(m, "Uris.Album.Album", parse(R"({"Uri": "/api/v2/album/a1", "ImageCount": 42})"));
  return m;
}

// An image entry whose largest size is the given size dictionary.
Map imageJSON(std::optional<Map> largest) {
  // "Uris.Image.Uri" is left out here. Tests that need it add it themselves, since user images and
  // album highlights treat its absence differently.
  Map m = parse(R"({"Uri": "/api/v2/image/i1-0", "ImageKey": "i1", "WebUri": "https://x/i1"})");
  // With nullopt the whole "Uris" branch stays absent, which is the case that logs the missing
  // sizes.
  if (largest) put(m, "Uris.ImageSizes.ImageSizes.Uris.LargestImage.LargestImage", *largest);
  return m;
}

// The "MaxSize=ImageSizeSmall" ending of the Uri is what qualifies this size as a thumbnail.
// Changing only that ending is enough to lose it.
Map smallSize() {
  return parse(R"({"Uri": "/api/v2/image/i1-0!largestimage?MaxSize=ImageSizeSmall",
                   "Ext": "jpg", "Url": "https://photos/i1-S.jpg",
                   "Height": 300, "Width": 400, "Size": 12345})");
}

// One user object serves all the reads, since readValue takes any key or dotted path and not just
// the user's fields. A value of another kind gives nullopt rather than a converted value, with the
// few exceptions checked below.
TEST(APIResponseObjectReaders, TakeOnlyValuesOfTheWantedKind) {
  auto user = APIResponseUserObject::create(parse(R"({
    "Uri": "/u", "s": "text", "i": 7, "r": 3.0, "h": 3.5, "big": 2147483648,
    "t": true, "f": false, "one": 1, "two": 2, "n": null, "a": {"b": {"c": "deep"}}
  })"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->readValue<std::string>("s"), "text");
  EXPECT_EQ(user->readValue<std::string>("i"), std::nullopt);
  EXPECT_EQ(user->readValue<std::string>("n"), std::nullopt);
  EXPECT_EQ(user->readValue<std::string>("a.b.c"), "deep");
  // A path ends in nullopt both when a middle key is absent ("a.x.c") and when a middle value is
  // text and cannot be entered ("s.b").
  EXPECT_EQ(user->readValue<std::string>("a.x.c"), std::nullopt);
  EXPECT_EQ(user->readValue<std::string>("s.b"), std::nullopt);

  EXPECT_EQ(user->readValue<std::int32_t>("i"), 7);
  // A real number is taken as an integer only when it has no fraction: 3.0 reads as 3, but 3.5
  // gives nullopt instead of being rounded.
  EXPECT_EQ(user->readValue<std::int32_t>("r"), 3);
  EXPECT_EQ(user->readValue<std::int32_t>("h"), std::nullopt);
  // 2147483648 is one more than the largest int32_t, 2147483647. The narrow read must refuse it
  // rather than wrap to a negative number, and the 64-bit read of the same key succeeds.
  EXPECT_EQ(user->readValue<std::int32_t>("big"), std::nullopt);
  EXPECT_EQ(user->readValue<std::int64_t>("big"), 2147483648LL);
  EXPECT_EQ(user->readValue<std::int32_t>("t"), std::nullopt);
  EXPECT_EQ(user->readValue<std::int32_t>("s"), std::nullopt);

  EXPECT_EQ(user->readValue<double>("h"), 3.5);
  EXPECT_EQ(user->readValue<double>("i"), 7.0);
  EXPECT_EQ(user->readValue<double>("n"), std::nullopt);

  EXPECT_EQ(user->readValue<bool>("t"), true);
  EXPECT_EQ(user->readValue<bool>("f"), false);
  // The numbers 0 and 1 count as booleans, but 2 does not, so this is not the C++ rule that every
  // nonzero number is true.
  EXPECT_EQ(user->readValue<bool>("one"), true);
  EXPECT_EQ(user->readValue<bool>("two"), std::nullopt);
  EXPECT_EQ(user->readValue<bool>("s"), std::nullopt);
  // Failed reads leave the object marked as parsed. Only reportMissingValue, tested further down,
  // is seen to clear that mark.
  EXPECT_TRUE(user->parsedSuccessfully());
}

TEST(APIResponseUserObject, ReadsTheUserAndToleratesMissingOrMistypedFields) {
  auto full = APIResponseUserObject::create(parse(R"({
    "Uri": "/api/v2/user/jdoe", "NickName": "jdoe", "RefTag": "Ab12", "Name": "J. Doe",
    "WebUri": "https://jdoe", "ViewPassHint": "hint", "Plan": "Pro", "IsTrial": true,
    "AccountStatus": "Active",
    "Uris": {"Node": {"Uri": "/api/v2/node/root"}, "UnlockUser": {"Uri": "/api/v2/unlock"}}
  })"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->uri(), "/api/v2/user/jdoe");
  EXPECT_EQ(full->username(), "jdoe");
  EXPECT_EQ(full->refTag(), "Ab12");
  EXPECT_EQ(full->name(), "J. Doe");
  EXPECT_EQ(full->webUri(), "https://jdoe");
  EXPECT_EQ(full->passwordHint(), "hint");
  EXPECT_EQ(full->plan(), "Pro");
  EXPECT_EQ(full->isTrial(), true);
  EXPECT_EQ(full->accountStatus(), "Active");
  EXPECT_EQ(full->rootUri(), "/api/v2/node/root");
  EXPECT_EQ(full->unlockUri(), "/api/v2/unlock");
  EXPECT_FALSE(full->bioMedia());

  struct Case {
    const char* json;
    std::optional<std::string> username;
    std::optional<bool> isTrial;
    std::optional<std::string> rootUri;
  };
  // Only "Uri" is required, so all four rows must still make a user. IsTrial as the text "true" is
  // not a boolean while 0 reads as false, and the root is nullopt both when the node's "Uri" is a
  // number and when "Node" is text with nothing to step into.
  const Case cases[] = {
      {R"({"Uri": "/u"})", {}, {}, {}},
      {R"({"Uri": "/u", "NickName": 5, "IsTrial": "true"})", {}, {}, {}},
      {R"({"Uri": "/u", "IsTrial": 0, "Uris": {"Node": {"Uri": 3}}})", {}, false, {}},
      {R"({"Uri": "/u", "IsTrial": null, "Uris": {"Node": "/x"}})", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto user = APIResponseUserObject::create(parse(c.json));
    ASSERT_TRUE(user) << c.json;
    EXPECT_EQ(user->username(), c.username) << c.json;
    EXPECT_EQ(user->isTrial(), c.isTrial) << c.json;
    EXPECT_EQ(user->rootUri(), c.rootUri) << c.json;
  }

  // A required "Uri" has to be text: absent, numeric and null all make create() return null.
  for (const char* bad : {R"({"NickName": "jdoe"})", R"({"Uri": 1})", R"({"Uri": null})"})
    EXPECT_FALSE(APIResponseUserObject::create(parse(bad))) << bad;
}

TEST(APIResponseUserObject, BioAndCoverImagesTakeTheImageUri) {
  Map json = parse(R"({"Uri": "/api/v2/user/jdoe"})");
  Map bio = imageJSON(smallSize());
  // The entry now holds two addresses, its own "/api/v2/image/i1-0" and this one. The media object
  // must report this one.
  put(bio, "Uris.Image.Uri", "/api/v2/image/bio");
  put(json, "Uris.BioImage.BioImage", bio);
  Map cover = imageJSON(std::nullopt);
  put(cover, "Uris.Image.Uri", "/api/v2/image/cover");
  // This flag alone selects the movie class. The bio entry lacks it and must stay a plain media
  // object.
  cover.set("IsVideo", true);
  put(json, "Uris.CoverImage.CoverImage", cover);

  auto user = APIResponseUserObject::create(json);
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->bioMedia());
  EXPECT_EQ(user->bioMedia()->uri(), "/api/v2/image/bio");
  EXPECT_FALSE(dynamic_cast<const APIResponseMovieObject*>(user->bioMedia().get()));
  ASSERT_TRUE(user->bioMedia()->thumbObject());
  ASSERT_TRUE(user->coverMedia());
  EXPECT_EQ(user->coverMedia()->uri(), "/api/v2/image/cover");
  EXPECT_TRUE(dynamic_cast<const APIResponseMovieObject*>(user->coverMedia().get()));

  // Without a text "Uris.Image.Uri" there is no user media at all.
  Map noImageUri = parse(R"({"Uri": "/u"})");
  Map plainBio = imageJSON(smallSize());
  // The entry still has a valid "Uri" of its own, but user images do not fall back to it. Album
  // highlights do, as the highlight cases below show.
  put(plainBio, "Uris.Image.Uri", 7);
  put(noImageUri, "Uris.BioImage.BioImage", plainBio);
  auto other = APIResponseUserObject::create(noImageUri);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->bioMedia());
}

TEST(APIResponseMediaSizeObject, ReadsMeasuredOrRequestedDimensions) {
  struct Case {
    const char* json;
    std::optional<std::int32_t> height, width;
    std::optional<std::int64_t> size;
  };
  // Measured values win whenever their key is present, even if unusable: Height 0 is kept over the
  // requested 5, and a null Height gives nullopt although RequestedHeight is 5. The requested
  // values count only when the measured key is absent, as in the second row. In the last row text,
  // a fraction and 1e20, beyond the int64_t limit of about 9.2e18, all read as nullopt without
  // failing the object.
  const Case cases[] = {
      {R"({"Uri": "/s", "Height": 0, "Width": 10, "RequestedHeight": 5, "RequestedWidth": 6,
           "Size": 99})",
       0, 10, 99},
      {R"({"Uri": "/s", "RequestedHeight": 5, "RequestedWidth": 6})", 5, 6, {}},
      {R"({"Uri": "/s", "Height": null, "Width": 10, "RequestedHeight": 5})", {}, 10, {}},
      {R"({"Uri": "/s", "Height": "3", "Width": 1.5, "Size": 1e20})", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto size = APIResponseMediaSizeObject::create(parse(c.json));
    ASSERT_TRUE(size) << c.json;
    EXPECT_EQ(size->height(), c.height) << c.json;
    EXPECT_EQ(size->width(), c.width) << c.json;
    EXPECT_EQ(size->size(), c.size) << c.json;
  }
  auto full = APIResponseMediaSizeObject::create(smallSize());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->fileExtension(), "jpg");
  EXPECT_EQ(full->url(), "https://photos/i1-S.jpg");
  EXPECT_FALSE(APIResponseMediaSizeObject::create(parse(R"({"Ext": "jpg"})")));

  // Bitrate is written as a whole number but read as a double, so integers must be accepted there.
  auto video = APIResponseVideoSizeObject::create(
      parse(R"({"Uri": "/v", "Duration": 12.5, "Bitrate": 8000})"));
  ASSERT_TRUE(video);
  EXPECT_EQ(video->duration(), 12.5);
  EXPECT_EQ(video->bitrate(), 8000.0);
}

TEST(APIResponseMediaObject, ThumbnailComesFromTheSmallLargestImage) {
  ScopedLogCapture logs;
  auto media = APIResponseMediaObject::create(imageJSON(smallSize()));
  ASSERT_TRUE(media);
  EXPECT_EQ(media->imageKey(), "i1");
  EXPECT_EQ(media->webUri(), "https://x/i1");
  ASSERT_TRUE(media->thumbObject());
  EXPECT_EQ(media->thumbObject()->height(), 300);

  // Another size: no thumbnail, no message.
  Map large = smallSize();
  large.set("Uri", "/api/v2/image/i1-0!largestimage?MaxSize=ImageSizeLarge");
  auto other = APIResponseMediaObject::create(imageJSON(large));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->thumbObject());
  // This check has to come before the bare object is made. The same capture also collects that
  // object's "Missing required image sizes" line, which would make it fail.
  EXPECT_FALSE(logs.contains("Missing"));

  // No sizes at all: made all the same, with the fixed error line.
  auto bare = APIResponseMediaObject::create(imageJSON(std::nullopt));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(
      logs.contains("[ERROR: APIResponseObject:454] Missing required image sizes for "
                    "/api/v2/image/i1-0"));
}

// Exposes the missing-value report, which only undecodable nested sizes
// trigger in the service's answers.
class ProbeObject : public APIResponseObject {
 public:
  // Construction takes two steps: the bare object first, then initBase, which fails for JSON it
  // cannot accept. Callers get null in that case and never a half-filled probe.
  static std::shared_ptr<ProbeObject> make(const Map& json) {
    std::shared_ptr<ProbeObject> probe(new ProbeObject());
    if (!probe->initBase(json)) return nullptr;
    return probe;
  }
  using APIResponseObject::reportMissingValue;

 protected:
  // The name returned here shows up in the type part of the expected messages below.
  const char* typeName() const override { return "ProbeObject"; }
};

TEST(APIResponseObject, MissingValueMessageNamesKeyReasonEndpointAndType) {
  struct Case {
    const char* key;
    const char* expected;
  };
  // The reason depends on the map: an absent key is "Field is missing", a present one is quoted as
  // an unexpected value, so 5 appears as "5". A report about "Uri" itself leaves out the base
  // endpoint. The expected texts stop at "0x" because the address after it changes from run to
  // run.
  const Case cases[] = {
      {"ImageSizeSmall",
       "Missing value for key: \"ImageSizeSmall\". Field is missing. Base endpoint: "
       "\"/api/v2/image/i1\". Type: <OrvantaAmbrelPlugin.ProbeObject: 0x"},
      {"Count",
       "Missing value for key: \"Count\". Unexpected value: \"5\". Base endpoint: "
       "\"/api/v2/image/i1\". Type: <OrvantaAmbrelPlugin.ProbeObject: 0x"},
      {"Uri",
       "Missing value for key: \"Uri\". Unexpected value: \"/api/v2/image/i1\". Type: "
       "<OrvantaAmbrelPlugin.ProbeObject: 0x"},
  };
  for (const auto& c : cases) {
    // Each case needs a new probe, because a report clears parsedSuccessfully and an old probe
    // would pass that check without the report doing anything.
    auto probe = ProbeObject::make(parse(R"({"Uri": "/api/v2/image/i1", "Count": 5})"));
    ASSERT_TRUE(probe);
    ScopedLogCapture logs;
    probe->reportMissingValue(c.key);
    EXPECT_FALSE(probe->parsedSuccessfully());
    EXPECT_TRUE(logs.contains(c.expected)) << c.expected;
    auto records = logs.records();
    // The assertion guards the back() calls below, which are undefined on an empty list.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().type, OrvantaPlatform::LogType::Error);
    EXPECT_EQ(records.back().category, "No Category");
  }
}

TEST(APIResponseMovieObject, VideoSizesFillDisplayAndOriginal) {
  Map video = parse(R"({"Uri": "/api/v2/video/v1!largestvideo?Size=VideoSize1920",
                        "Duration": 30.5, "Bitrate": 4000})");
  Map single = imageJSON(smallSize());
  put(single, "Uris.LargestVideo.LargestVideo", video);
  auto movie = APIResponseMovieObject::create(single);
  ASSERT_TRUE(movie);
  ASSERT_TRUE(movie->displayVideoSize());
  ASSERT_TRUE(movie->originalVideoSize());
  // One video entry fills both sizes, yet they must be two separate objects rather than one shared
  // by both accessors.
  EXPECT_NE(movie->displayVideoSize(), movie->originalVideoSize());
  EXPECT_EQ(movie->originalVideoSize()->duration(), 30.5);

  // A list: non-matching entries are skipped, a later match replaces an earlier one.
  Map later = video;
  later.set("Duration", 60.0);
  Map other = video;
  other.set("Uri", "/api/v2/video/v1!largestvideo?Size=VideoSize640");
  Map list = imageJSON(smallSize());
  // The order matters: the first entry matches with 30.5, the VideoSize640 entry and the text are
  // passed over, and the last match overwrites the first, leaving 60.0 in both sizes.
  put(list, "Uris.LargestVideo.LargestVideo", Array{video, other, "junk", later});
  auto replaced = APIResponseMovieObject::create(list);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->displayVideoSize()->duration(), 60.0);
  EXPECT_EQ(replaced->originalVideoSize()->duration(), 60.0);

  // A movie without any video sizes is still made; its size pointers are simply null, so callers
  // must check them.
  auto none = APIResponseMovieObject::create(imageJSON(smallSize()));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->displayVideoSize());
}

TEST(APIResponseNodeObject, ForwardsTheNodeRecord) {
  auto node = APIResponseNodeObject::create(nodeJSON());
  ASSERT_TRUE(node);
  // Reading through the base reference shows that code knowing only OrvantaModel::Node gets the
  // values too.
  const OrvantaModel::Node& n = *node;
  EXPECT_EQ(n.uri(), "/api/v2/node/n1");
  EXPECT_EQ(n.name(), "Published from Ambrel");
  EXPECT_EQ(n.nodeID(), "n1");
  EXPECT_EQ(n.nodeType(), OrvantaModel::NodeType::album);
  EXPECT_EQ(n.urlName(), "Published-from-Ambrel");
  EXPECT_EQ(n.webUri(), "https://x/n1");
  EXPECT_EQ(n.securityType(), OrvantaModel::NodeSecurityType::none);
  EXPECT_EQ(n.effectiveSecurityType(), OrvantaModel::NodeSecurityType::password);
  EXPECT_EQ(n.privacyLevel(), OrvantaModel::NodePrivacyLevel::private_);
  EXPECT_EQ(n.effectivePrivacyLevel(), std::nullopt);
  EXPECT_EQ(n.hasChildren(), false);
  EXPECT_TRUE(node->parsedSuccessfully());

  // Each of these keys is removed alone from an otherwise complete record, so a null result can
  // only come from that key.
  for (const char* key : {"Name", "Uri", "SecurityType", "Type"}) {
    Map json = nodeJSON();
    json.erase(key);
    EXPECT_FALSE(APIResponseNodeObject::create(json)) << key;
  }
}

TEST(APIResponseAlbumNodeObject, CarriesTheAlbumAndItsHighlightImage) {
  Map json = albumNodeJSON();
  Map highlight = imageJSON(smallSize());
  put(highlight, "Uris.Image.Uri", "/api/v2/image/highlight");
  put(json, "Uris.HighlightImage.Image", highlight);
  auto album = APIResponseAlbumNodeObject::create(json);
  ASSERT_TRUE(album);
  EXPECT_EQ(album->uri(), "/api/v2/node/n1");
  EXPECT_EQ(album->albumUri(), "/api/v2/album/a1");
  EXPECT_EQ(album->imageCount(), 42);
  ASSERT_TRUE(album->highlightMedia());
  EXPECT_EQ(album->highlightMedia()->uri(), "/api/v2/image/highlight");

  struct Case {
    const char* name;
    Value imageUri;  // null: leave "Uris.Image.Uri" out
    bool video;
    bool decodable;
    std::optional<std::string> highlightUri;
    bool movie;
  };
  // A usable "Uris.Image.Uri" wins, otherwise the entry's own "Uri" is used: 7 and an absent key
  // both give "/api/v2/image/i1-0". The last row has neither, so the highlight is null, but the
  // album itself must still be made.
  const Case cases[] = {
      {"image uri not text", 7, false, true, "/api/v2/image/i1-0", false},
      {"no image uri", Value(), false, true, "/api/v2/image/i1-0", false},
      {"video", "/api/v2/image/vid", true, true, "/api/v2/image/vid", true},
      {"no uri of its own", 7, false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map j = albumNodeJSON();
    Map h = imageJSON(smallSize());
    if (!c.decodable) h.erase("Uri");
    // A null Value leaves the key out entirely, while 7 puts a present but non-text value there.
    // The two reach the fallback by different routes.
    if (!c.imageUri.isNull()) put(h, "Uris.Image.Uri", c.imageUri);
    if (c.video) h.set("IsVideo", true);
    put(j, "Uris.HighlightImage.Image", h);
    auto a = APIResponseAlbumNodeObject::create(j);
    ASSERT_TRUE(a);
    EXPECT_EQ(
        a->highlightMedia() ? std::optional<std::string>(a->highlightMedia()->uri()) : std::nullopt,
        c.highlightUri);
    // dynamic_cast on a null pointer gives null, so the row without a highlight compares false
    // here and needs no special case.
    EXPECT_EQ(dynamic_cast<const APIResponseMovieObject*>(a->highlightMedia().get()) != nullptr,
              c.movie);
  }

  // A plain node lacks the album expansion.
  EXPECT_FALSE(APIResponseAlbumNodeObject::create(nodeJSON()));
  // The album expansion is required but its ImageCount is not: without the expansion create()
  // fails, without the count the accessor gives nullopt.
  Map noCount = nodeJSON();
  put(noCount, "Uris.Album.Album", parse(R"({"Uri": "/api/v2/album/a1"})"));
  auto counted = APIResponseAlbumNodeObject::create(noCount);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->imageCount(), std::nullopt);
}

TEST(APIResponseFolderObject, CountsChildrenAndKeepsTheRecordsFlag) {
  Map json = nodeJSON();
  json.set("Type", "Folder");
  json.set("HasChildren", true);
  auto folder = APIResponseFolderObject::create(json);
  ASSERT_TRUE(folder);
  // No child nodes are attached, so the folder counts 0 even though the record says HasChildren is
  // true. The two must not be derived from each other, and the inner node has no count of its own.
  EXPECT_EQ(folder->childCount(), 0);
  EXPECT_EQ(folder->hasChildren(), true);
  EXPECT_FALSE(folder->childNodes());
  EXPECT_EQ(folder->apiResponseFolderNode()->childCount(), std::nullopt);
  EXPECT_EQ(folder->availableAccessTypes().size(), 3u);
  EXPECT_EQ(folder->availablePrivacyLevels().size(), 3u);
  EXPECT_FALSE(folder->highlightMedia());
}

// The inner media object is optional, so a caller must check mediaObject() before using it.
TEST(APIResponseAlbumMediaObject, NeedsOnlyAUri) {
  auto media = APIResponseAlbumMediaObject::create(parse(R"({"Uri": "/am"})"));
  ASSERT_TRUE(media);
  EXPECT_FALSE(media->mediaObject());
  EXPECT_FALSE(APIResponseAlbumMediaObject::create(parse(R"({})")));
}

}  // namespace
