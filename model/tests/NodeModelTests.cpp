/*
 * Covers the node enumerations, the strict JSON readers beneath them, and two node classes. The
 * enumeration tests convert values to text and raw numbers and back, then check which error kind a
 * bad value produces. The container tests pin down how a missing key, a null, a wrong type and an
 * out-of-range number are told apart. The remaining tests check which answers an album node takes
 * from its album record and that a basic node returns what it was built with.
 */
#include <gtest/gtest.h>

#include <memory>

#include "orvanta/model/BasicNode.h"
#include "orvanta/model/Decoding.h"
#include "orvanta/model/Node.h"
#include "orvanta/model/NodeType.h"
#include "orvanta/testing/Matchers.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaModel;
using OrvantaPlatform::isError;
using OrvantaPlatform::Value;

TEST(NodeTypeTest, TextFormsRoundTripAndRejectOtherSpellings) {
  // Walks the full list of levels, so a level added there without a matching text or raw value
  // fails here.
  for (auto level : kAllNodePrivacyLevels) {
    EXPECT_EQ(nodePrivacyLevelFromText(description(level)), level);
    EXPECT_EQ(nodePrivacyLevelFromRawValue(static_cast<std::int16_t>(level)), level);
  }
  for (auto type : kAllNodeSecurityTypes) {
    EXPECT_EQ(nodeSecurityTypeFromText(description(type)), type);
    EXPECT_EQ(nodeSecurityTypeFromRawValue(static_cast<std::int16_t>(type)), type);
  }
  // The text form is not the enumerator's name, which is why plain "Grant" is rejected below.
  EXPECT_EQ(description(NodeSecurityType::grant), "GrantAccess");
  EXPECT_EQ(nodePrivacyLevelFromText("private"), std::nullopt);
  EXPECT_EQ(nodeSecurityTypeFromText("Grant"), std::nullopt);
  // Raw numbers that name no value give nothing; they are not clamped to the nearest one.
  EXPECT_EQ(nodePrivacyLevelFromRawValue(3), std::nullopt);
  EXPECT_EQ(nodeSecurityTypeFromRawValue(-1), std::nullopt);
  EXPECT_EQ(nodeTypeFromRawValue("Album"), NodeType::album);
  EXPECT_EQ(nodeTypeFromRawValue("album"), std::nullopt);
  EXPECT_EQ(rawValue(NodeType::page), "Page");
}

// Security types and privacy levels report unknown text with an error enumeration of their own,
// while a node type reports it as corrupt data. A value that is not text at all, or is null, gives
// the general decoding kinds.
TEST(NodeTypeTest, DecodingFailsWithTheDecodersKinds) {
  EXPECT_EQ(*decodeNodeSecurityType(Value("GrantAccess")), NodeSecurityType::grant);
  EXPECT_EQ(*decodeNodePrivacyLevel(Value("Unlisted")), NodePrivacyLevel::unlisted);
  EXPECT_EQ(*decodeNodeType(Value("Folder")), NodeType::folder);

  EXPECT_THAT(decodeNodeSecurityType(Value("Grant")).error(),
              ErrorIs(NodeSecurityTypeDecodingError::unknownValue));
  EXPECT_THAT(decodeNodePrivacyLevel(Value("public")).error(),
              ErrorIs(NodePrivacyLevelDecodingError::unknownValue));
  EXPECT_THAT(decodeNodeSecurityType(Value(2)).error(), ErrorIs(DecodingError::typeMismatch));
  EXPECT_THAT(decodeNodeType(Value("Gallery")).error(), ErrorIs(DecodingError::dataCorrupted));
  EXPECT_THAT(decodeNodeType(Value()).error(), ErrorIs(DecodingError::valueNotFound));

  auto err = decodeNodeSecurityType(Value("Grant")).error();
  // Checks the domain text and the numeric code themselves, so renaming the domain or renumbering
  // the kind is noticed even if the enumeration still matches.
  EXPECT_THAT(err, ErrorIs("OrvantaModel.NodeSecurityType.DecodingError", 0));
}

TEST(KeyedDecodingContainerTest, StrictReadsTellMissingNullAndMismatchApart) {
  // Holds one key for each JSON kind. The 3 and the 3.0 are both there because the reader treats
  // them as different kinds.
  auto json = Value::fromJSON(R"({"s":"x","n":null,"i":3,"r":3.0,"b":true,"o":{"k":1}})");
  ASSERT_TRUE(json);
  auto c = KeyedDecodingContainer::make(*json);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->decodeString("s"), "x");
  EXPECT_EQ(*c->decodeInteger("i"), 3);
  EXPECT_EQ(*c->decodeBool("b"), true);
  EXPECT_EQ(*c->nestedContainer("o")->decodeInteger("k"), 1);

  struct Case {
    const char* key;
    DecodingError kind;
  } cases[] = {
      {"missing", DecodingError::keyNotFound},
      {"n", DecodingError::valueNotFound},
      {"i", DecodingError::typeMismatch},  // an integer is no string
  };
  for (const auto& tc : cases) {
    EXPECT_THAT(c->decodeString(tc.key).error(), ErrorIs(tc.kind)) << tc.key;
  }
  // 3.0 is refused although it is a whole number: no conversion from real to integer takes place.
  // In the same way, 3 is not taken as a boolean.
  EXPECT_THAT(c->decodeInteger("r").error(), ErrorIs(DecodingError::typeMismatch));
  EXPECT_THAT(c->decodeBool("i").error(), ErrorIs(DecodingError::typeMismatch));
  EXPECT_THAT(c->nestedContainer("s").error(), ErrorIs(DecodingError::typeMismatch));
  // A container can be made from a map alone, so an array is refused before any key is read.
  EXPECT_THAT(KeyedDecodingContainer::make(Value(OrvantaPlatform::Array{})).error(),
              ErrorIs(DecodingError::typeMismatch));
}

TEST(KeyedDecodingContainerTest, IntegersOutsideTheTypesRangeAreCorrupt) {
  auto json = Value::fromJSON(R"({"max":18446744073709551615,"neg":-1,"r":2.0})");
  ASSERT_TRUE(json);
  auto c = KeyedDecodingContainer::make(*json);
  ASSERT_TRUE(c);
  // This is 2^64 - 1, the largest unsigned 64-bit value. The signed limit is 9223372036854775807,
  // so the same number must fail as a signed integer.
  EXPECT_EQ(*c->decodeUnsigned("max"), 18446744073709551615u);
  auto tooLarge = c->decodeInteger("max").error();
  EXPECT_THAT(tooLarge, ErrorIs(DecodingError::dataCorrupted));
  // The message ends with the key, which lets a reader of the error find the offending entry.
  EXPECT_EQ(tooLarge->localizedDescription(),
            "The number 18446744073709551615 does not fit in a signed 64-bit integer. (at max)");
  // -1 is an integer and so has the right kind, but it does not fit: corrupt data. 2.0 would fit
  // but has the wrong kind: a type mismatch.
  EXPECT_THAT(c->decodeUnsigned("neg").error(), ErrorIs(DecodingError::dataCorrupted));
  EXPECT_THAT(c->decodeUnsigned("r").error(), ErrorIs(DecodingError::typeMismatch));
}

namespace {

struct FakeAlbum : Album {
  // Left public and mutable so that a test can change the record after a node has taken hold of
  // it.
  std::optional<std::int64_t> count;
  std::string uri() const override { return "/api/v2/album/a1"; }
  std::optional<std::int64_t> imageCount() const override { return count; }
};

// Leaves albumUri() and imageCount() without an override, so calls to them reach the defaults
// under test.
struct FakeAlbumNode : AlbumNode {
  std::shared_ptr<const Album> record;
  std::optional<NodePrivacyLevel> effectivePrivacyLevel() const override { return {}; }
  NodeSecurityType effectiveSecurityType() const override { return NodeSecurityType::none; }
  std::optional<bool> hasChildren() const override { return {}; }
  std::string name() const override { return "n"; }
  std::string nodeID() const override { return "x"; }
  NodeType nodeType() const override { return NodeType::album; }
  std::optional<NodePrivacyLevel> privacyLevel() const override { return {}; }
  NodeSecurityType securityType() const override { return NodeSecurityType::none; }
  std::string urlName() const override { return "N"; }
  std::string webUri() const override { return "https://w/n"; }
  std::string uri() const override { return "/api/v2/node/x"; }
  std::shared_ptr<const Album> album() const override { return record; }
};

}  // namespace

TEST(AlbumNodeTest, DefaultsComeFromTheAlbumRecord) {
  auto album = std::make_shared<FakeAlbum>();
  FakeAlbumNode node;
  node.record = album;
  EXPECT_EQ(node.albumUri(), "/api/v2/album/a1");
  EXPECT_EQ(node.imageCount(), std::nullopt);
  // Set after the node received the record: the node must read through to the album on each call
  // and not keep the earlier empty count.
  album->count = 42;
  EXPECT_EQ(node.imageCount(), 42);
  // Seen as an Album, the node answers with the album record's count too.
  const Album& asAlbum = node;
  EXPECT_EQ(asAlbum.imageCount(), 42);
  // The count comes from the record but the URI does not: the node's own uri() override answers
  // for its Album side too.
  EXPECT_EQ(asAlbum.uri(), "/api/v2/node/x");
}

TEST(BasicNodeTest, ReturnsItsStoredValues) {
  // The effective values differ from the node's own, private against none given and password
  // against none, so swapped members would show up.
  BasicNode n(NodePrivacyLevel::private_, NodeSecurityType::password, true, "Name", "id1",
              NodeType::folder, std::nullopt, NodeSecurityType::none, "Name", "https://w/id1",
              "/api/v2/node/id1");
  // Reads through the base class, so the checks go through the interface that callers use.
  const Node& node = n;
  EXPECT_EQ(node.effectivePrivacyLevel(), NodePrivacyLevel::private_);
  EXPECT_EQ(node.effectiveSecurityType(), NodeSecurityType::password);
  EXPECT_EQ(node.hasChildren(), true);
  EXPECT_EQ(node.nodeType(), NodeType::folder);
  EXPECT_EQ(node.privacyLevel(), std::nullopt);
  EXPECT_EQ(node.securityType(), NodeSecurityType::none);
  EXPECT_EQ(node.uri(), "/api/v2/node/id1");
  EXPECT_EQ(node.webUri(), "https://w/id1");
}
