/*
 * Checks how an upload limits answer is decoded, from single hexadecimal signatures up to the
 * complete list of limits. Small builders put JSON text together piece by piece, and decode parses
 * that text and hands it to the response type. Damage is contained at the nearest level that can
 * do without the part: a bad number becomes absent, a bad limit is dropped, and only a missing
 * address or list fails the whole answer. Tables of rows pair each input with its expected
 * outcome.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/api/TQAPIResponseUploadLimits.h"
#include "orvanta/model/Decoding.h"
#include "orvanta/testing/Matchers.h"

using namespace OrvantaAPI;
using OrvantaModel::FileType;
using OrvantaPlatform::Value;
using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;
using Bytes = std::vector<std::uint8_t>;

namespace {

// An answer's "Response" with the given limits; a limit is JSON text.
std::string answer(const std::vector<std::string>& limits, bool withUri = true) {
  std::string list;
  // The pieces are joined with commas and inserted as they are, so a test can also pass elements
  // such as 1 or null that are no limits at all.
  for (const auto& limit : limits) list += (list.empty() ? "" : ",") + limit;
  return std::string("{") + (withUri ? R"("Uri":"/api/v2/user/alice!uploadlimits",)" : "") +
         R"("UserUploadLimits":[)" + list + "]}";
}

// With "jpg" this gives {"Extension":"jpg","Mime":"image/jpg"}. The extra text goes in unchanged
// before the closing brace, so it has to begin with a comma.
std::string fileType(const std::string& extension, const std::string& extra = {}) {
  return R"({"Extension":")" + extension + R"(","Mime":"image/)" + extension + R"(")" + extra + "}";
}

// The accepted text may be empty or hold several objects separated by commas. As with file types,
// extra members must bring their own leading comma.
std::string limit(const std::string& type, const std::string& accepted,
                  const std::string& extra = {}) {
  return R"({"Type":")" + type + R"(","AcceptedFileTypes":[)" + accepted +
         R"(],"AdditionalKnownFileTypes":[])" + extra + "}";
}

OrvantaPlatform::Result<std::shared_ptr<TQAPIResponseUploadLimits>> decode(
    const std::string& json) {
  auto value = Value::fromJSON(json);
  // The fatal assertions of GoogleTest work only in functions that return void, so this one is an
  // EXPECT. Callers must pass well-formed JSON, because the value is opened on the next line.
  EXPECT_THAT(value, IsOk()) << json;
  return TQAPIResponseObject::decode<TQAPIResponseUploadLimits>(*value);
}

}  // namespace

TEST(MagicBytesTest, HexReaderTable) {
  // The text is read in pairs from the left, one byte for each pair: FF, D8, FF gives 255, 216,
  // 255. Upper and lower case digits are equal.
  struct Row {
    const char* text;
    Bytes bytes;
  } rows[] = {
      {"FFD8FF", {255, 216, 255}},
      {"ffd8ff", {255, 216, 255}},
      {"", {}},
      {"zz10", {0, 16}},   // a pair without a hexadecimal digit gives 0
      {" F", {15}},        // leading blanks are skipped
      {"F", {15}},         // a lone character is read on its own
      {"FFD", {255, 13}},  // so is the lone last one of an odd length
      {"0x10", {0, 16}},   // "0x" alone holds no digit
      {"1g2", {1, 2}},     // reading stops at the first non-digit of a pair
      {"\xC3\xA9"
       "10",
       {0, 0}},  // a character of several bytes counts once: "é1", "0"
  };
  for (const auto& row : rows) {
    // The brackets in the message make leading blanks and empty texts visible when a row fails.
    EXPECT_EQ(parseMagicBytes(row.text), row.bytes) << "[" << row.text << "]";
  }
  auto decoded = TQAPIResponseMagicBytes::decode(Value("4D4D002A"));
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ((*decoded)->bytes(), (Bytes{0x4D, 0x4D, 0x00, 0x2A}));
  // A signature has to be a string; a number is refused even if it would fit in a byte.
  EXPECT_FALSE(TQAPIResponseMagicBytes::decode(Value(255)).ok());
}

TEST(UploadLimitsDecodingTest, FileTypeNames) {
  EXPECT_EQ(*decodeFileType(Value("Sidecar")), FileType::sidecar);
  EXPECT_THAT(decodeFileType(Value("Audio")).error(), ErrorIs(FileTypeDecodingError::unknownValue));
  // The same error seen by domain and number, so neither may change unnoticed.
  EXPECT_THAT(decodeFileType(Value("Audio")).error(),
              ErrorIs("OrvantaModel.FileType.DecodingError", 0));
  // Type names are matched by exact case: the answers below use "RAW", and "raw" counts as
  // unknown.
  EXPECT_THAT(decodeFileType(Value("raw")).error(), ErrorIs(FileTypeDecodingError::unknownValue));
  // A value that is no string is reported as a type mismatch, not as an unknown name.
  EXPECT_THAT(decodeFileType(Value(1)).error(), ErrorIs(OrvantaModel::DecodingError::typeMismatch));
}

TEST(UploadLimitsDecodingTest, AnswerTable) {
  using Limits = TQAPIResponseUploadLimits;
  struct Row {
    const char* what;
    std::string json;
    bool decodes;
    // Set only in rows that decode, since a failed result has nothing to hand over.
    std::function<void(const Limits&)> check = nullptr;
  } rows[] = {
      {"two image limits: both kept, the second in the slot",
       answer({limit("Image", fileType("jpg")), limit("Image", fileType("png")),
               limit("RAW", fileType("dng"))}),
       true,
       [](const Limits& l) {
         ASSERT_EQ(l.allUploadLimits().size(), 3u);
         // The slot and the list hold the same object. A later limit of the same type takes over
         // the slot but leaves the earlier one in the list.
         EXPECT_EQ(l.imageUploadLimit(), l.allUploadLimits()[1]);
         EXPECT_EQ(l.imageUploadLimit()->acceptedFileExtensions(), std::set<std::string>{"png"});
         EXPECT_EQ(l.rawUploadLimit(), l.allUploadLimits()[2]);
         EXPECT_FALSE(l.sidecarUploadLimit() || l.videoUploadLimit());
         // The union is built from the whole list and not from the slots, which is why "jpg" is
         // still in it although the image slot has only "png".
         EXPECT_EQ(l.allAcceptedFileExtensions(), (std::set<std::string>{"jpg", "png", "dng"}));
         EXPECT_EQ(l.uri(), "/api/v2/user/alice!uploadlimits");
       }},
      {"an unknown type is dropped",
       answer({limit("Audio", fileType("mp3")), limit("Video", fileType("mov"))}), true,
       [](const Limits& l) {
         ASSERT_EQ(l.allUploadLimits().size(), 1u);
         EXPECT_EQ(l.videoUploadLimit()->type(), FileType::video);
         // The extension of the dropped Audio limit must not appear in the union either.
         EXPECT_EQ(l.allAcceptedFileExtensions(), std::set<std::string>{"mov"});
       }},
      {"a limit without AdditionalKnownFileTypes is dropped",
       answer({R"({"Type":"Image","AcceptedFileTypes":[)" + fileType("jpg") + "]}",
               limit("Sidecar", fileType("xmp"))}),
       true, [](const Limits& l) { EXPECT_EQ(l.allUploadLimits().size(), 1u); }},
      {"a file type without Mime drops its limit",
       answer({limit("Image", R"({"Extension":"jpg"})"), limit("RAW", fileType("dng"))}), true,
       [](const Limits& l) {
         // The loss stops at the limit: the file type fails, its Image limit goes with it, and the
         // RAW limit beside it stays.
         EXPECT_FALSE(l.imageUploadLimit());
         EXPECT_TRUE(l.rawUploadLimit());
       }},
      {"numeric magic bytes: an empty list, the limit survives",
       answer({limit("Image", fileType("jpg", R"(,"MagicBytes":[255,216],"ByteOffset":4)"))}), true,
       [](const Limits& l) {
         auto info = l.imageUploadLimit()->acceptedFileTypes().at(0);
         EXPECT_TRUE(info->magicBytes().empty());
         // The offset is read on its own, so it is kept even though the signatures beside it were
         // unusable.
         EXPECT_EQ(info->magicBytesOffset(), 4u);
         EXPECT_EQ(info->mimeType(), "image/jpg");
       }},
      {"signatures and offsets as strings, a bad offset",
       answer({limit("Image",
                     fileType("heic", R"(,"MagicBytes":["66747970","0A"],"ByteOffset":-4)"))}),
       true,
       [](const Limits& l) {
         auto info = l.imageUploadLimit()->acceptedFileTypes().at(0);
         ASSERT_EQ(info->magicBytes().size(), 2u);
         // "66747970" splits into 66, 74, 79 and 70, and "0A" in the next entry is the single byte
         // 10.
         EXPECT_EQ(info->magicBytes()[0]->bytes(), (Bytes{0x66, 0x74, 0x79, 0x70}));
         EXPECT_EQ(info->magicBytes()[1]->bytes(), Bytes{10});
         // The negative offset becomes 0 and does not fail the file type.
         EXPECT_EQ(info->magicBytesOffset(), 0u);
       }},
      {"MaxSize as text, -1 or 1.5: absent, the limit survives",
       answer({limit(
           "Image", fileType("jpg"),
           R"(,"MaxSize":"524288000","MaxPixels":-1,"MaxDuration":1.5,"MinWidth":null,"MinHeight":240)")}),
       true,
       [](const Limits& l) {
         auto image = l.imageUploadLimit();
         ASSERT_TRUE(image);
         // Four unusable forms in one limit: text, a negative number, a fraction and null. Each
         // reads as absent, while the proper MinHeight next to them is kept.
         EXPECT_FALSE(image->maxSize() || image->maxPixels() || image->maxDuration() ||
                      image->minWidth());
         EXPECT_EQ(image->minHeight(), 240u);
       }},
      {"strings as received: no case change, no trimming, empty MIME types",
       answer({limit("Video",
                     R"({"Extension":" MOV","Mime":""},{"Extension":"mp4","Mime":"video/mp4"})",
                     R"(,"MaxSize":3221225472)")}),
       true,
       [](const Limits& l) {
         auto video = l.videoUploadLimit();
         // The blank and the capitals in " MOV" are kept, so code that compares extensions has to
         // normalise them itself.
         EXPECT_EQ(video->acceptedFileExtensions(), (std::set<std::string>{" MOV", "mp4"}));
         EXPECT_EQ(video->acceptedMimeTypes(), (std::set<std::string>{"", "video/mp4"}));
         // This size is larger than a signed 32-bit number can hold (2147483647), so a narrower
         // type would show here.
         EXPECT_EQ(video->maxSize(), 3221225472u);
         EXPECT_TRUE(video->additionalKnownFileTypes().empty());
       }},
      {"additional known types",
       answer({R"({"Type":"RAW","AcceptedFileTypes":[],"AdditionalKnownFileTypes":[)" +
               fileType("cr3") + "]}"}),
       true,
       [](const Limits& l) {
         auto raw = l.rawUploadLimit();
         EXPECT_TRUE(raw->acceptedFileExtensions().empty());
         EXPECT_EQ(raw->additionalKnownFileExtensions(), std::set<std::string>{"cr3"});
         EXPECT_EQ(raw->additionalKnownMimeTypes(), std::set<std::string>{"image/cr3"});
         // Additional known types are listed apart and do not count as accepted, so the union
         // stays empty.
         EXPECT_TRUE(l.allAcceptedFileExtensions().empty());
       }},
      {"elements that are not objects are dropped", answer({"1", "null", R"("Image")"}), true,
       [](const Limits& l) { EXPECT_TRUE(l.allUploadLimits().empty()); }},
      {"a missing Uri fails the whole answer", answer({limit("Image", fileType("jpg"))}, false),
       false},
      {"no UserUploadLimits", R"({"Uri":"/x"})", false},
      {"UserUploadLimits not an array", R"({"Uri":"/x","UserUploadLimits":{}})", false},
      {"not an object", R"(["Uri"])", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto decoded = decode(row.json);
    // Fatal on a mismatch, so a check never opens a result that failed although the row expected
    // success.
    ASSERT_EQ(decoded.ok(), row.decodes) << row.json;
    if (row.check) row.check(**decoded);
  }
}

TEST(UploadLimitsDecodingTest, LimitsAndOffsetsKeepTheWholeUnsignedRange) {
  // The rows sit on the edges of 64-bit numbers: the largest signed value and the one above it are
  // both kept, as is the largest unsigned value, and one more than that is absent. Numbers written
  // as 5.0 or 1e3 are refused although their values are whole.
  struct Row {
    const char* json;
    std::optional<std::uint64_t> expected;
  } rows[] = {
      {"0", 0},
      {"9223372036854775807", 9223372036854775807u},
      {"9223372036854775808", 9223372036854775808u},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"5.0", std::nullopt},
      {"1e3", std::nullopt},
      {"true", std::nullopt},
      {R"("7")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    // The number stays text until the JSON parser sees it, so values too large for any integer
    // type here can be tested too.
    const std::string n = row.json;
    auto decoded =
        decode(answer({limit("Video", fileType("mov", R"(,"ByteOffset":)" + n),
                             R"(,"MaxSize":)" + n + R"(,"MaxPixels":)" + n + R"(,"MaxDuration":)" +
                                 n + R"(,"MinWidth":)" + n + R"(,"MinHeight":)" + n)}));
    // The answer decodes in every row, because a bad limit value costs only that value.
    ASSERT_THAT(decoded, IsOk());
    auto video = (*decoded)->videoUploadLimit();
    ASSERT_TRUE(video);
    EXPECT_EQ(video->maxSize(), row.expected);
    EXPECT_EQ(video->maxPixels(), row.expected);
    EXPECT_EQ(video->maxDuration(), row.expected);
    EXPECT_EQ(video->minWidth(), row.expected);
    EXPECT_EQ(video->minHeight(), row.expected);
    // The offset has no absent state: where the five limits expect nothing, it falls back to 0.
    EXPECT_EQ(video->acceptedFileTypes().at(0)->magicBytesOffset(), row.expected.value_or(0));
  }
}
