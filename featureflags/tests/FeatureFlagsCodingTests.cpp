/*
 * Pins the coded form of a flag set in JSON and in property lists. Decoding needs a Flags map,
 * skips single values it cannot read, and falls back to the time of decoding when the date is
 * missing or unreadable. Encoding has to keep each value's kind and the exact date, so the
 * round-trip tests compare for equality. Several tests also write the coded text or tree by hand,
 * so that an error shared by encoder and decoder cannot hide.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/featureflags/FeatureFlagsCoding.h"
#include "orvanta/foundation/core/tests/CoreTestSupport.h"
#include "orvanta/platform/data/PropertyList.h"
#include "orvanta/platform/data/ValueCoder.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/TestSupport.h"

using namespace OrvantaFeatureFlag;
using OrvantaPlatform::Array;
using OrvantaPlatform::Data;
using OrvantaPlatform::Date;
using OrvantaPlatform::JSONCoder;
using OrvantaPlatform::Map;
using OrvantaPlatform::PropertyListCoder;
using OrvantaPlatform::Value;
using OrvantaTesting::bytesOf;

namespace {

// Records of the decoding's error lines.
std::vector<std::string> errorLines(const OrvantaPlatform::ScopedLogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    // Other levels are left out, so unrelated messages do not break the exact comparisons below.
    if (r.type == OrvantaPlatform::LogType::Error) out.push_back(r.message);
  }
  return out;
}

class FeatureFlagsCodingTest : public ::testing::Test {
 protected:
  OrvantaCore::testing::IsolatedEnvironment env_;
};

// Each value is placed under the same string flag, which shows that the kind comes from the JSON
// token and not from the key.
TEST_F(FeatureFlagsCodingTest, JSONValuesMapToTheirKindsOrAreSkipped) {
  struct Row {
    const char* json;
    std::optional<FeatureFlagValue> expected;  // nothing: skipped with one error line
  };
  // A whole number written as a real, such as 2.0 or 1e3, stays a Double, while 3 is an Int.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. The quoted 7
  // stays a string.
  const std::vector<Row> rows = {
      {"true", FeatureFlagValue::boolean(true)},
      {"false", FeatureFlagValue::boolean(false)},
      {"3", FeatureFlagValue::int_(3)},
      {"-5", FeatureFlagValue::int_(-5)},
      {"2.5", FeatureFlagValue::double_(2.5)},
      {"2.0", FeatureFlagValue::double_(2.0)},
      {"1e3", FeatureFlagValue::double_(1000.0)},
      // Beyond the Int range an integer reads as a Double.
      {"9223372036854775808", FeatureFlagValue::double_(9223372036854775808.0)},
      {"18446744073709551615", FeatureFlagValue::double_(18446744073709551615.0)},
      {"\"x\"", FeatureFlagValue::string("x")},
      {"\"7\"", FeatureFlagValue::string("7")},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{\"a\":1}", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    // Made anew for each row, so an error line from one row is not counted in the next.
    OrvantaPlatform::ScopedLogCapture capture;
    // For the row 3 the Flags map holds test-string 3, no-such-flag 1 and test-int 7, and two
    // flags are decoded. The integer comes last to show that decoding goes on after a value that
    // was skipped.
    std::string text = std::string(R"({"Date":700000000,"Flags":{"apps.ios.test-string":)") +
                       row.json + R"(,"apps.ios.no-such-flag":1,"apps.ios.test-int":7}})";
    auto flags = decodeFeatureFlags(bytesOf(text), JSONCoder());
    ASSERT_TRUE(flags.ok()) << flags.error()->debugDescription();
    EXPECT_EQ((*flags)[FeatureFlagKey::testInt], FeatureFlagValue::int_(7));
    EXPECT_EQ((*flags)[FeatureFlagKey::testString], row.expected);
    // The unknown name is not counted and, as the checks below show, logs no error.
    EXPECT_EQ(flags->count(), row.expected ? 2u : 1u);
    auto lines = errorLines(capture);
    if (row.expected) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{
                           "Failed to decode feature flags JSON for key: apps.ios.test-string"}));
    }
  }
}

TEST_F(FeatureFlagsCodingTest, ValueFailureNamesTheValue) {
  // An empty Value stands for the unreadable flag. The path given as second argument has to turn
  // up in the error's description.
  auto failed = decodeFeatureFlagValue(Value(), "Flags.apps.ios.test-string");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error()->domain, "OrvantaFeatureFlag.FeatureFlagValue.FeatureFlagValueError");
  EXPECT_EQ(failed.error()->code, 0);
  EXPECT_TRUE(
      failed.error()->localizedDescription().starts_with("Unexpected Feature Flag Value: "));
  EXPECT_NE(failed.error()->localizedDescription().find("Flags.apps.ios.test-string"),
            std::string::npos);
}

TEST_F(FeatureFlagsCodingTest, TheSetNeedsFlagsButNotADate) {
  // Covers a set without Flags, Flags of a wrong kind, and a root that is not a map. Here the
  // whole set fails, unlike a single unreadable flag.
  for (const char* text : {R"({"Date":1})", R"({"Date":1,"Flags":[]})", R"({"Date":1,"Flags":3})",
                           R"({"Date":1,"Flags":null})", R"([])", R"(7)"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeFeatureFlags(bytesOf(text), JSONCoder()).ok());
  }
  // Cut-off text fails in the JSON parser, before there is a set to look at.
  EXPECT_FALSE(decodeFeatureFlags(bytesOf("{\"Flags\":"), JSONCoder()).ok());

  // A missing or unreadable date is the time of decoding.
  for (const char* text :
       {R"({"Flags":{}})", R"({"Date":"2024-01-01","Flags":{}})", R"({"Date":null,"Flags":{}})"}) {
    SCOPED_TRACE(text);
    // The decoded date has to lie between clock readings taken before and after decoding, with a
    // microsecond of slack for rounding.
    const double before = Date::now().secondsSince1970;
    auto flags = decodeFeatureFlags(bytesOf(text), JSONCoder());
    ASSERT_TRUE(flags.ok());
    EXPECT_GE(flags->creationDate().secondsSince1970, before - 1e-6);
    EXPECT_LE(flags->creationDate().secondsSince1970, Date::now().secondsSince1970 + 1e-6);
    EXPECT_TRUE(flags->isFresh());
    EXPECT_EQ(flags->shelfLife(), 3600);
  }

  // Seconds since 2001, from an integer token as from a real one.
  for (const char* text :
       {R"({"Date":700000000,"Flags":{}})", R"({"Date":700000000.0,"Flags":{}})"}) {
    auto flags = decodeFeatureFlags(bytesOf(text), JSONCoder());
    ASSERT_TRUE(flags.ok());
    // 978307200 is the start of 2001 in Unix time, so both forms of the number give 1678307200.
    EXPECT_EQ(flags->creationDate(), (Date{978307200.0 + 700000000}));
  }
}

TEST_F(FeatureFlagsCodingTest, EveryKindSurvivesBothCodedForms) {
  // The values are picked for what coding could lose: a whole Double that might turn into an Int,
  // a negative fraction, an integer too large for 32 signed bits, and text outside ASCII. The
  // shelf life of 60 seconds differs from the default, so it would show if it were coded.
  FeatureFlags original(
      makeFeatureFlagDictionary({
          {FeatureFlagKey::testBoolean, FeatureFlagValue::boolean(false)},
          {FeatureFlagKey::testDouble, FeatureFlagValue::double_(1.0)},
          {FeatureFlagKey::autoBackupMinBatteryLevel, FeatureFlagValue::double_(-0.25)},
          {FeatureFlagKey::testInt, FeatureFlagValue::int_(-12)},
          {FeatureFlagKey::autoBackupVideoMaxFileSize, FeatureFlagValue::int_(3221225472)},
          {FeatureFlagKey::testString, FeatureFlagValue::string("h\xC3\xA9llo")},
      }),
      Date{1788189546.311528}, 60);
  const JSONCoder json;
  const PropertyListCoder plist;
  for (const OrvantaPlatform::ValueCoder* coder :
       std::vector<const OrvantaPlatform::ValueCoder*>{&json, &plist}) {
    SCOPED_TRACE(coder == &json ? "json" : "property list");
    auto data = encodeFeatureFlags(original, *coder);
    ASSERT_TRUE(data.ok()) << data.error()->debugDescription();
    auto back = decodeFeatureFlags(*data, *coder);
    ASSERT_TRUE(back.ok()) << back.error()->debugDescription();
    EXPECT_EQ(back->flags(), original.flags());
    // Compared exactly, though the JSON form moves the date to another epoch and back.
    EXPECT_EQ(back->creationDate(), original.creationDate());
    EXPECT_EQ(back->shelfLife(), 3600);  // not coded
  }

  // The JSON text: a whole real keeps its point, the date counts from 2001.
  auto text = encodeFeatureFlags(original, json);
  ASSERT_TRUE(text.ok());
  auto tree = Value::fromJSON(*text);
  ASSERT_TRUE(tree.ok());
  // The date written is about 809882346.311528. A tolerance is needed because the subtraction is
  // done in floating point.
  EXPECT_NEAR(*tree->get("Date")->asReal(), 1788189546.311528 - 978307200.0, 1e-6);
  std::string s(text->begin(), text->end());
  // Without the point the value would read back as an Int, as the token 3 does in the table above.
  EXPECT_NE(s.find(R"("apps.ios.test-double":1.0)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("apps.ios.test-int":-12)"), std::string::npos) << s;
  EXPECT_EQ(s.find("shelf"), std::string::npos);
}

TEST_F(FeatureFlagsCodingTest, RandomMicrosecondDatesRoundTripExactly) {
  const JSONCoder json;
  const PropertyListCoder plist;
  for (int i = 0; i < 2000; ++i) {
    // The dates are computed from i, so each run tests the same ones. For i = 1 the date is
    // 1600086400.123458. The steps are a little over a day and cover more than five years, with
    // changing microseconds.
    const double t = 1600000000.0 + i * 86400.123457 + (i % 1000) * 1e-6;
    FeatureFlags original({}, Date{t});
    for (const OrvantaPlatform::ValueCoder* coder :
         std::vector<const OrvantaPlatform::ValueCoder*>{&json, &plist}) {
      // The set is empty because only the date is tested. Equality is exact, so an error in the
      // last microsecond fails the test.
      auto back = decodeFeatureFlags(*encodeFeatureFlags(original, *coder), *coder);
      ASSERT_TRUE(back.ok());
      ASSERT_EQ(back->creationDate(), original.creationDate()) << std::to_string(t);
    }
  }
}

TEST_F(FeatureFlagsCodingTest, PropertyListKindsAndDates) {
  // An integral real node stays a double; a date must be a date node.
  Value coded(Map{{"Date", Value(Date{1700000000.5})},
                  {"Flags", Map{{"apps.ios.test-double", 2.0}, {"apps.ios.test-int", 2}}}});
  // Serializes a tree built by hand instead of using the encoder, so this covers reading alone.
  auto data =
      OrvantaPlatform::PropertyList::serialize(coded, OrvantaPlatform::PropertyListFormat::Binary);
  ASSERT_TRUE(data.ok());
  auto flags = decodeFeatureFlags(*data, PropertyListCoder());
  ASSERT_TRUE(flags.ok());
  EXPECT_EQ((*flags)[FeatureFlagKey::testDouble], FeatureFlagValue::double_(2.0));
  EXPECT_EQ((*flags)[FeatureFlagKey::testInt], FeatureFlagValue::int_(2));
  EXPECT_EQ(flags->creationDate(), (Date{1700000000.5}));

  // A plain number is not accepted as a property-list date and is treated like a missing one.
  auto numberDate =
      decodeFeatureFlags(Value(Map{{"Date", 12.0}, {"Flags", Map{}}}), PropertyListCoder());
  ASSERT_TRUE(numberDate.ok());
  // Read as seconds from 2001, 12.0 would be 978307212 and fail this bound. The time of decoding
  // lies above it.
  EXPECT_GT(numberDate->creationDate().secondsSince1970, 1.6e9);  // now, not 2001
}

}  // namespace
