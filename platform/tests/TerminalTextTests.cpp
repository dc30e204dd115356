/*
 * Checks that text meant for a terminal shows control characters and invalid UTF-8 as visible
 * escapes, for whole strings and for streams.
 */
#include "orvanta/platform/base/TerminalText.h"

#include <gtest/gtest.h>

using OrvantaPlatform::escapedForTerminal;
using OrvantaPlatform::TerminalTextEscaper;

TEST(TerminalText, ControlCharactersAndBrokenUTF8BecomeVisible) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      {"plain name.jpg", "plain name.jpg"},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x93\xB7"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"a\tb\rc\nd", "a\\tb\\rc\\nd"},
      {std::string_view("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"c1 \xC2\x9B"
       "31m",
       "c1 \\u009b31m"},
      {"latin \xC2\xA0 space", "latin \xC2\xA0 space"},
      {"bad \xFF\xC3 end \xE2\x9C", "bad \\xff\\xc3 end \\xe2\\x9c"},
      {"overlong \xC0\xAF surrogate \xED\xA0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapedForTerminal(c.text), c.shown) << c.text;
}

TEST(TerminalText, AStreamKeepsLineEndsAndCharactersSplitBetweenPieces) {
  TerminalTextEscaper escaper;
  // The two bytes are held back until 93 completes the character; finish() escapes those that
  // never were completed. Line feeds pass through here, unlike in escapedForTerminal().
  std::string out = escaper.feed("one \xE2\x9C");
  out += escaper.feed("\x93 two\n\x1b[K");
  out += escaper.feed("three \xF0\x9F");
  out += escaper.finish();
  EXPECT_EQ(out, "one \xE2\x9C\x93 two\n\\x1b[Kthree \\xf0\\x9f");
}
