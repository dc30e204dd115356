/*
 * Checks which messages go to standard error, how such a line is written, and how a capture counts
 * messages.
 */
#include "orvanta/platform/system/SystemLog.h"

#include <gtest/gtest.h>

using namespace OrvantaPlatform;

TEST(SystemLog, StandardErrorGetsWhatTheSettingAsks) {
  struct Case {
    std::optional<std::string_view> setting;
    bool journal;
    std::optional<LogType> threshold;
  };
  // A known setting decides alone, whatever the journal. When it is unset or unknown, as "loud"
  // is, standard error gets everything without a journal and nothing with one.
  const Case cases[] = {
      {std::nullopt, false, LogType::Debug}, {std::nullopt, true, std::nullopt},
      {"error", true, LogType::Error},       {"error", false, LogType::Error},
      {"debug", true, LogType::Debug},       {"default", false, LogType::Default},
      {"none", false, std::nullopt},         {"loud", false, LogType::Debug},
      {"loud", true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SystemLog::standardErrorThreshold(c.setting, c.journal), c.threshold)
        << c.setting.value_or("(unset)") << (c.journal ? " with" : " without") << " a journal";
}

TEST(SystemLog, StandardErrorLinesShowControlCharactersEscaped) {
  // Escaping leaves the closing line feed as the only real one, so a message cannot forge a second
  // log line.
  EXPECT_EQ(SystemLog::standardErrorLine(
                {"com.example", "Upload", LogType::Error, "cannot read \x1b[2Jphoto\n.jpg"}),
            "com.example [Upload] <error> cannot read \\x1b[2Jphoto\\n.jpg\n");
  EXPECT_EQ(SystemLog::standardErrorLine({"", "", LogType::Default, "plain"}), "<default> plain\n");
}

TEST(SystemLog, CaptureCountsWholeMessagesAndFindsParts) {
  ScopedLogCapture capture;
  SystemLog::write("com.example", "Upload", LogType::Error, "cannot read");
  SystemLog::write("com.example", "Upload", LogType::Error, "cannot read photo.jpg");
  SystemLog::write("com.example", "Upload", LogType::Debug, "cannot read");
  // count() compares whole messages and ignores the level, hence the error and the debug entry
  // give 2; contains() accepts a part.
  EXPECT_EQ(capture.count("cannot read"), 2u);
  EXPECT_EQ(capture.count("cannot"), 0u);
  EXPECT_TRUE(capture.contains("photo.jpg"));
}
