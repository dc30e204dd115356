#include "orvanta/foundation/core/TQDateParser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/platform/data/DateFormatter.h"

namespace OrvantaCore {
namespace {

using OrvantaPlatform::Date;
using OrvantaPlatform::TimeZone;

// The default zone pinned to one hour east of GMT in winter, two in summer.
class DateParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = TimeZone::defaultIdentifier();
    ASSERT_TRUE(TimeZone::setDefault("Europe/Berlin"));
  }
  void TearDown() override { TimeZone::setDefault(saved_); }

 private:
  std::string saved_;
};

struct Row {
  const char* text;
  std::optional<double> expected;  // seconds since 1970
};

// Expected instants from GNU date, e.g. TZ=Europe/Berlin date -d '2024-03-05 14:07:09' +%s.
const Row kRows[] = {
    {"2024-03-05T14:07:09", 1709644029},             // local time
    {"2024-03-05", 1709593200},                      // local midnight
    {"2024-03-05'T'14:07:09", 1709644029},           // apostrophes removed first
    {"'2024-03-05'", 1709593200},                    //
    {"2024-07-05T14:07:09", 1720181229},             // local summer time
    {"2024-10-27T02:30:00", 1729992600},             // the repeated hour: its second pass (CET)
    {"2024-03-05T14:07:09+0100", 1709644029},        // with an offset
    {"2024-03-05T14:07:09-0500", 1709665629},        //
    {"2024-03-05T14:07:09Z", 1709647629},            // UTC
    {"2024-03-05T14:07:09+01:00", 1709644029},       //
    {"2024-03-31T02:30:00", 1711852200},             // skipped locally: read as UTC
    {"", std::nullopt},                              // nothing to read
    {"2024-03-05T14:07:09 and more", std::nullopt},  // text after a valid date
    {"2024-03-05 ", std::nullopt},                   //
    {" 2024-03-05", 1709593200},                     // leading white space is skipped
    {"2024-03-05T14:07", std::nullopt},              //
    {"2024-03-05T14:07:09.250Z", std::nullopt},      // fractional seconds
    {"2024-13-05", std::nullopt},                    // no such month
    {"2024-02-30", std::nullopt},                    // no such day
    {"2024-03-05T24:30:00", std::nullopt},           // no such hour
    {"2024/03/05", std::nullopt},                    //
    {"yesterday", std::nullopt},                     //
};

TEST_F(DateParserTest, ReadsEveryShapeOfTheServiceAndNothingElse) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.text);
    auto date = TQDateParser::dateFromString(row.text);
    ASSERT_EQ(date.has_value(), row.expected.has_value());
    if (date) {
      EXPECT_EQ(date->secondsSince1970, *row.expected);
    }
  }
}

TEST_F(DateParserTest, ParsingOnSeveralThreadsAgrees) {
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        for (const auto& row : kRows) {
          auto date = TQDateParser::dateFromString(row.text);
          if (date.has_value() != row.expected.has_value() ||
              (date && date->secondsSince1970 != *row.expected))
            ++mismatches;
          if (date) (void)TQDateParser::stringFromDate(date);
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

TEST_F(DateParserTest, WritesDatesWithTheLocalOffset) {
  EXPECT_EQ(TQDateParser::stringFromDate(Date{1709644029}), "2024-03-05T14:07:09+0100");
  EXPECT_EQ(TQDateParser::stringFromDate(Date{1720181229}), "2024-07-05T14:07:09+0200");
  EXPECT_EQ(TQDateParser::stringFromDate(std::nullopt), std::nullopt);
  // What it writes, it reads back.
  EXPECT_EQ(TQDateParser::dateFromString(*TQDateParser::stringFromDate(Date{1709665629})),
            Date{1709665629});

  auto pretty = TQDateParser::prettyStringFromDate(Date{1709644029});
  ASSERT_TRUE(pretty.has_value());
  EXPECT_NE(pretty->find("2024"), std::string::npos) << *pretty;
  EXPECT_EQ(TQDateParser::prettyStringFromDate(std::nullopt), std::nullopt);
}

TEST_F(DateParserTest, GMTTextsBecomeDatesAndLocalWallClockTexts) {
  EXPECT_EQ(TQDateParser::gmtDateFromGMTString("2024-03-05 14:07:09 Etc/GMT"), Date{1709647629});
  EXPECT_EQ(TQDateParser::gmtDateFromGMTString("2024-03-05 14:07:09"), Date{1709647629});
  EXPECT_EQ(TQDateParser::localTimezoneDateStringFromGMT("2024-03-05 14:07:09 Etc/GMT"),
            "2024-03-05 15:07:09");
  EXPECT_EQ(TQDateParser::localTimezoneDateStringFromGMT("2024-07-05 14:07:09 Etc/GMT"),
            "2024-07-05 16:07:09");
  for (const char* bad : {"2024-03-05T14:07:09", "2024-03-05 14:07:09 Etc/GMT+1", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(TQDateParser::gmtDateFromGMTString(bad), std::nullopt);
    EXPECT_EQ(TQDateParser::localTimezoneDateStringFromGMT(bad), std::nullopt);
  }
  EXPECT_EQ(TQDateParser::gmtDateFromGMTString(std::nullopt), std::nullopt);
  EXPECT_EQ(TQDateParser::localTimezoneDateStringFromGMT(std::nullopt), std::nullopt);
}

TEST(TimeZoneTest, RefusesUnknownZones) {
  const auto saved = TimeZone::defaultIdentifier();
  EXPECT_FALSE(TimeZone::setDefault("Nowhere/Special"));
  EXPECT_EQ(TimeZone::defaultIdentifier(), saved);
}

}  // namespace
}  // namespace OrvantaCore
