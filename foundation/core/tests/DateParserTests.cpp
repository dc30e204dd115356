#include "orvanta/foundation/core/TQDateParser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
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
  // The default zone is shared by the whole process, so it is saved here and put back in TearDown.
  // The assertion stops a test early where the zone cannot be set, instead of letting each
  // expected instant fail.
  void SetUp() override {
    saved_ = TimeZone::defaultIdentifier();
    ASSERT_TRUE(TimeZone::setDefault("Europe/Berlin"));
  }
  void TearDown() override { TimeZone::setDefault(saved_); }

 private:
  std::string saved_;
};

// One input text and the instant it must give; nullopt means that the text must be refused.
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
    // An assertion, because the comparison below reads the expected value and needs both sides to
    // be present.
    ASSERT_EQ(date.has_value(), row.expected.has_value());
    if (date) {
      // Exact comparison of doubles is fine here: the expected values are whole seconds, far below
      // 2^53.
      EXPECT_EQ(date->secondsSince1970, *row.expected);
    }
  }
}

// Six threads each go through the table twenty times, so that parsing and formatting overlap.
// Mismatches are counted in an atomic and checked once after the joins, which keeps the threads
// free of test assertions.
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
          // Formatting is mixed in so that it runs alongside parsing on the other threads; its
          // result is not compared.
          if (date) (void)TQDateParser::stringFromDate(date);
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

TEST_F(DateParserTest, WritesDatesWithTheLocalOffset) {
  // The same clock time has a different offset by season: 1709644029 is 13:07:09 UTC and gets
  // +0100, while 1720181229 is 12:07:09 UTC and gets +0200.
  EXPECT_EQ(TQDateParser::stringFromDate(Date{1709644029}), "2024-03-05T14:07:09+0100");
  EXPECT_EQ(TQDateParser::stringFromDate(Date{1720181229}), "2024-07-05T14:07:09+0200");
  EXPECT_EQ(TQDateParser::stringFromDate(std::nullopt), std::nullopt);
  // What it writes, it reads back.
  EXPECT_EQ(TQDateParser::dateFromString(*TQDateParser::stringFromDate(Date{1709665629})),
            Date{1709665629});

  auto pretty = TQDateParser::prettyStringFromDate(Date{1709644029});
  ASSERT_TRUE(pretty.has_value());
  // Only the year is looked for, which leaves the rest of the layout open.
  EXPECT_NE(pretty->find("2024"), std::string::npos) << *pretty;
  EXPECT_EQ(TQDateParser::prettyStringFromDate(std::nullopt), std::nullopt);
}

// The longest text of a form: a seven-digit year and the widest offset, 34
// characters past any leading white space. ICU would read the longer ones
// too, but a text longer than the longest form is not read at all.
TEST_F(DateParserTest, TextsLongerThanTheLongestFormAreNotRead) {
  const auto reference = TQDateParser::dateFromString("144683-01-01T23:59:59Z");
  ASSERT_TRUE(reference.has_value());
  const std::string longest = "0144683-01-01T00:00:00GMT-23:59:59";
  ASSERT_EQ(longest.size(), 34u);
  // Leading white space of every kind that parsing skips, a direction mark among them.
  const std::string blanks = " \t\n\u00a0\u2003\u3000\u200e\u202a";
  struct Case {
    std::string text;
    std::optional<Date> expected;
  } cases[] = {
      {longest, reference},
      {blanks + longest, reference},
      {std::string(1000, ' ') + longest, reference},
      // Digits of another script: the bound counts characters, not bytes.
      {"\u0660\u0661\u0664\u0664\u0666\u0668\u0663" + longest.substr(7), reference},
      {"0" + longest, std::nullopt},
      {blanks + "0" + longest, std::nullopt},
      {std::string(1'000'000, '1'), std::nullopt},
      {"2024-03-05T14:07:" + std::string(100'000, '0') + "9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(TQDateParser::dateFromString(c.text), c.expected);
  }
  EXPECT_EQ(TQDateParser::gmtDateFromGMTString(std::string(1'000'000, '1')), std::nullopt);
}

TEST_F(DateParserTest, DatesThatCannotBeWrittenGiveNoText) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  for (double seconds : {std::nan(""), kInfinity, -kInfinity, 1e15, -1e15, 1e300, -1e300}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(TQDateParser::stringFromDate(Date{seconds}), std::nullopt);
    EXPECT_EQ(TQDateParser::prettyStringFromDate(Date{seconds}), std::nullopt);
  }
  // Far off, but still a date of the calendar.
  auto far = TQDateParser::stringFromDate(Date{1e14});
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->substr(0, 8), "3170843-");
}

TEST_F(DateParserTest, GMTTextsBecomeDatesAndLocalWallClockTexts) {
  // With or without the zone suffix the text is read as GMT, so 14:07:09 is 1709647629, one hour
  // later than the same clock time in Berlin.
  EXPECT_EQ(TQDateParser::gmtDateFromGMTString("2024-03-05 14:07:09 Etc/GMT"), Date{1709647629});
  EXPECT_EQ(TQDateParser::gmtDateFromGMTString("2024-03-05 14:07:09"), Date{1709647629});
  // The result is the Berlin clock time without an offset: one hour is added in March and two in
  // July.
  EXPECT_EQ(TQDateParser::localTimezoneDateStringFromGMT("2024-03-05 14:07:09 Etc/GMT"),
            "2024-03-05 15:07:09");
  EXPECT_EQ(TQDateParser::localTimezoneDateStringFromGMT("2024-07-05 14:07:09 Etc/GMT"),
            "2024-07-05 16:07:09");
  // A "T" in place of the space, extra text after the zone name and an empty text are each refused
  // by both functions.
  for (const char* bad : {"2024-03-05T14:07:09", "2024-03-05 14:07:09 Etc/GMT+1", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(TQDateParser::gmtDateFromGMTString(bad), std::nullopt);
    EXPECT_EQ(TQDateParser::localTimezoneDateStringFromGMT(bad), std::nullopt);
  }
  EXPECT_EQ(TQDateParser::gmtDateFromGMTString(std::nullopt), std::nullopt);
  EXPECT_EQ(TQDateParser::localTimezoneDateStringFromGMT(std::nullopt), std::nullopt);
}

// Uses no fixture, so it reads the current zone itself; a refused name must leave that zone in
// place.
TEST(TimeZoneTest, RefusesUnknownZones) {
  const auto saved = TimeZone::defaultIdentifier();
  EXPECT_FALSE(TimeZone::setDefault("Nowhere/Special"));
  EXPECT_EQ(TimeZone::defaultIdentifier(), saved);
}

}  // namespace
}  // namespace OrvantaCore
