/*
 * Checks which members of a node's or album's JSON are required for decoding and which may be
 * missing or malformed. The tests start from one complete node, change a single member at a dotted
 * path and decode the result as a plain node, a folder node and an album node. A fault in a
 * required member fails the decoding, while one in a tolerant member only leaves its accessor
 * empty. The factory form reports failure by returning nothing and writing a log line, which the
 * last test counts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orvanta/api/TQAPIResponseNode.h"
#include "orvanta/platform/system/SystemLog.h"

using namespace OrvantaAPI;
using OrvantaModel::NodePrivacyLevel;
using OrvantaModel::NodeSecurityType;
using OrvantaModel::NodeType;
using OrvantaPlatform::Map;
using OrvantaPlatform::Value;

namespace {

// Paired members differ on purpose: EffectivePrivacy is Unlisted while Privacy is Private, and
// EffectiveSecurityType is Password while SecurityType is None. A decoder that read one in place
// of the other would fail the field checks.
Map nodeJSON() {
  auto v = Value::fromJSON(R"({
    "EffectivePrivacy": "Unlisted", "EffectiveSecurityType": "Password", "HasChildren": true,
    "Name": "Trips", "NodeID": "n1", "Type": "Album", "Privacy": "Private",
    "SecurityType": "None", "UrlName": "Trips", "WebUri": "https://w/Trips",
    "Uri": "/api/v2/node/n1",
    "Uris": {"Album": {"Uri": "/api/v2/album/a1", "Album": {"Uri": "/api/v2/album/a1",
                                                            "ImageCount": 12}}}})");
  return *v->asMap();
}

// Sets (or, with a null optional, removes) the member at a dotted path.
Map with(Map m, const std::string& path, std::optional<Value> value) {
  // Works on its own copy of the map, so the caller's map is unchanged, and handles one path
  // segment per call.
  auto dot = path.find('.');
  if (dot == std::string::npos) {
    if (value) {
      m.set(path, *value);
    } else {
      m.erase(path);
    }
    return m;
  }
  const std::string head = path.substr(0, dot);
  // A missing or non-object member is treated as an empty map, so setting a deep path creates its
  // parents.
  Map inner = m.find(head) && m.find(head)->isMap() ? *m.find(head)->asMap() : Map{};
  // For "Uris.Album.Album.Uri" the head is "Uris" and the rest "Album.Album.Uri". The recursion
  // goes down to the last "Uri", changes it there, and each level stores its changed inner map on
  // the way back.
  m.set(head, with(inner, path.substr(dot + 1), std::move(value)));
  return m;
}

struct Case {
  const char* what;
  std::string path;
  std::optional<Value> value;  // nothing: the key is removed
  // Holds for the folder node as well, which is expected to decode exactly when the plain node
  // does.
  bool nodeDecodes;
  // The album node also needs the expanded album under Uris, so it can fail where the plain node
  // decodes.
  bool albumNodeDecodes;
  // Runs once on each of the plain and the album node that decoded, and is left null where only
  // success or failure matters.
  std::function<void(const TQAPIResponseNode&)> check = nullptr;
};

}  // namespace

TEST(ResponseNodeDecodingTest, StrictAndTolerantKeys) {
  // Stands for a JSON null that is present under its key. It differs from {} in the third column,
  // which is an empty optional and removes the key.
  const Value null;
  // The cases come in three groups: members that may be bad and then read as empty, members that
  // fail every node type, and damage to the expanded album that fails the album node alone.
  const Case cases[] = {
      {"no EffectivePrivacy",
       "EffectivePrivacy",
       {},
       true,
       true,
       [](const TQAPIResponseNode& n) { EXPECT_EQ(n.effectivePrivacyLevel(), std::nullopt); }},
      {"unknown Privacy text", "Privacy", Value("Secret"), true, true,
       [](const TQAPIResponseNode& n) { EXPECT_EQ(n.privacyLevel(), std::nullopt); }},
      {"Privacy as a number", "Privacy", Value(2), true, true,
       [](const TQAPIResponseNode& n) { EXPECT_EQ(n.privacyLevel(), std::nullopt); }},
      {"HasChildren as text", "HasChildren", Value("true"), true, true,
       [](const TQAPIResponseNode& n) { EXPECT_EQ(n.hasChildren(), std::nullopt); }},
      {"HasChildren null", "HasChildren", null, true, true,
       [](const TQAPIResponseNode& n) { EXPECT_EQ(n.hasChildren(), std::nullopt); }},
      {"no EffectiveSecurityType", "EffectiveSecurityType", {}, false, false},
      {"unknown SecurityType text", "SecurityType", Value("Grant"), false, false},
      {"Name null", "Name", null, false, false},
      {"NodeID a number", "NodeID", Value(7), false, false},
      {"unknown Type", "Type", Value("Gallery"), false, false},
      {"no UrlName", "UrlName", {}, false, false},
      {"no WebUri", "WebUri", {}, false, false},
      {"no Uri", "Uri", {}, false, false},
      {"no expansion", "Uris", {}, true, false},
      {"expansion without the inner album", "Uris.Album.Album", {}, true, false},
      {"inner album a string", "Uris.Album.Album", Value("x"), true, false},
      {"inner album without Uri", "Uris.Album.Album.Uri", {}, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Each case starts again from the full node, so one change is tested at a time.
    const Value json(with(nodeJSON(), tc.path, tc.value));
    auto node = TQAPIResponseObject::decode<TQAPIResponseNode>(json);
    auto albumNode = TQAPIResponseObject::decode<TQAPIResponseAlbumNode>(json);
    auto folder = TQAPIResponseObject::decode<TQAPIResponseFolderNode>(json);
    EXPECT_EQ(node.ok(), tc.nodeDecodes);
    EXPECT_EQ(folder.ok(), tc.nodeDecodes);
    EXPECT_EQ(albumNode.ok(), tc.albumNodeDecodes);
    if (node && tc.check) {
      // The first star opens the result and the second the pointer inside it, hence the test for
      // success before it.
      tc.check(**node);
    }
    if (albumNode && tc.check) {
      tc.check(**albumNode);
    }
  }
}

TEST(ResponseNodeDecodingTest, FullNodeReadsEveryField) {
  auto node = TQAPIResponseObject::decode<TQAPIResponseAlbumNode>(Value(nodeJSON()));
  ASSERT_TRUE(node) << node.error()->debugDescription();
  const auto& n = **node;
  EXPECT_EQ(n.effectivePrivacyLevel(), NodePrivacyLevel::unlisted);
  EXPECT_EQ(n.effectiveSecurityType(), NodeSecurityType::password);
  EXPECT_EQ(n.hasChildren(), true);
  EXPECT_EQ(n.name(), "Trips");
  EXPECT_EQ(n.nodeID(), "n1");
  EXPECT_EQ(n.nodeType(), NodeType::album);
  EXPECT_EQ(n.privacyLevel(), NodePrivacyLevel::private_);
  EXPECT_EQ(n.securityType(), NodeSecurityType::none);
  EXPECT_EQ(n.urlName(), "Trips");
  EXPECT_EQ(n.webUri(), "https://w/Trips");
  EXPECT_EQ(n.uri(), "/api/v2/node/n1");
  // The album's address comes from the expansion under Uris and differs from the node's own, so
  // the two cannot be confused.
  EXPECT_EQ(n.albumUri(), "/api/v2/album/a1");
  EXPECT_EQ(n.imageCount(), 12);
}

TEST(ResponseAlbumDecodingTest, ImageCountIsTolerant) {
  struct {
    const char* json;
    bool decodes;
    // The expected count once decoding has succeeded. A count that is absent, a string or a
    // fraction such as 5.5 gives nothing and does no further harm, whereas a missing Uri or an
    // array in place of the object fails the album.
    std::optional<std::int64_t> count;
  } cases[] = {
      {R"({"Uri":"/api/v2/album/a","ImageCount":5000})", true, 5000},
      {R"({"Uri":"/api/v2/album/a"})", true, std::nullopt},
      {R"({"Uri":"/api/v2/album/a","ImageCount":"5"})", true, std::nullopt},
      {R"({"Uri":"/api/v2/album/a","ImageCount":5.5})", true, std::nullopt},
      {R"({"ImageCount":5})", false, std::nullopt},
      {R"([1])", false, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto album = TQAPIResponseObject::decode<TQAPIResponseAlbum>(*Value::fromJSON(tc.json));
    // Fatal on a mismatch, so the count below is compared only when the outcome was the expected
    // one.
    ASSERT_EQ(album.ok(), tc.decodes);
    if (album) {
      EXPECT_EQ((*album)->imageCount(), tc.count);
    }
  }

  // The same tolerance has to hold one level up: an expanded album without its count still gives a
  // usable album node with its address.
  auto node = TQAPIResponseObject::decode<TQAPIResponseAlbumNode>(
      Value(with(nodeJSON(), "Uris.Album.Album.ImageCount", std::nullopt)));
  ASSERT_TRUE(node);
  EXPECT_EQ((*node)->imageCount(), std::nullopt);
  EXPECT_EQ((*node)->albumUri(), "/api/v2/album/a1");
}

TEST(ResponseFolderNodeTest, ChildCountIsSetAfterDecoding) {
  auto folder = TQAPIResponseObject::createInstance<TQAPIResponseFolderNode>(nodeJSON());
  ASSERT_TRUE(folder);
  // The count is not taken from the JSON; it stays empty until someone sets it.
  EXPECT_EQ(folder->childCount(), std::nullopt);
  folder->setChildCount(3);
  EXPECT_EQ(folder->childCount(), 3);
  // Read through the model's interface, the value must be the one that was set on the response
  // object.
  const OrvantaModel::FolderNode& asFolder = *folder;
  EXPECT_EQ(asFolder.childCount(), 3);
}

TEST(ResponseObjectFactoryTest, FailuresAreLoggedAndGiveNothing) {
  // The capture has to exist before the first failing call, since the counts at the end cover the
  // whole test.
  OrvantaPlatform::ScopedLogCapture capture;
  const Map plain = with(nodeJSON(), "Uris", std::nullopt);
  // Without the expansion the plain node still decodes and logs no failure. The album node on the
  // next line gives the first of the two dictionary failures.
  EXPECT_TRUE(TQAPIResponseObject::createInstance<TQAPIResponseNode>(plain));
  EXPECT_FALSE(TQAPIResponseObject::createInstance<TQAPIResponseAlbumNode>(plain));

  // Values JSON cannot hold fail the dictionary form as well.
  EXPECT_FALSE(TQAPIResponseObject::createInstance<TQAPIResponseNode>(
      with(nodeJSON(), "Extra", Value(OrvantaPlatform::Data{1, 2}))));

  const std::string text = Value(nodeJSON()).toJSON();
  EXPECT_TRUE(TQAPIResponseObject::createInstance<TQAPIResponseAlbumNode>(
      OrvantaPlatform::Data(text.begin(), text.end())));
  // The byte 0xff cannot occur in UTF-8, so this input is not even text.
  EXPECT_FALSE(TQAPIResponseObject::createInstance<TQAPIResponseNode>(
      OrvantaPlatform::Data{'{', 0xff, '}'}));
  // Valid JSON, but an array and not an object, so it fails at a later stage than the bytes above.
  EXPECT_FALSE(
      TQAPIResponseObject::createInstance<TQAPIResponseNode>(OrvantaPlatform::Data{'[', ']'}));

  // The logger writes on the calling thread.
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) lines.push_back(r.message);
  auto count = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // One for the album node without its expansion and one for the node holding raw data.
  EXPECT_EQ(count("Failed to decode JSON Dictionary: "), 2);
  // Input that is readable as text is quoted after the message, here the two characters "[]".
  EXPECT_EQ(count("Failed to decode JSON Data: []"), 1);
  // Compares the whole line, not a prefix. It therefore matches the message for the unreadable
  // bytes, which has nothing after it, and leaves out the "[]" line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to decode JSON Data"), 1);
}
