/*
 * Checks percent-encoding and decoding, UTF-8 validation and the test for usable names, mostly
 * through tables of input and expected result. The inputs are spelled as bytes, so the tables also
 * cover malformed UTF-8 and embedded NUL characters.
 */
#include "orvanta/sdk/StringExtensions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace OrvantaSDK {
namespace {

// std::string and not a C string, so that an input such as "\0\x7F" keeps its length of two.
struct Case {
  std::string input;
  std::string expected;
};

TEST(URLEncoded, KeepsOnlyUnreservedCharacters) {
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"AZaz09", "AZaz09"},
      {"-._~", "-._~"},
      {"a b&c=d/\xC3\xA9", "a%20b%26c%3Dd%2F%C3%A9"},
      {"+", "%2B"},
      {"%", "%25"},
      {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("\0\x7F", 2), "%00%7F"},
      {"\r\n\t", "%0D%0A%09"},
      {"\xE2\x82\xAC", "%E2%82%AC"},
      {"\xFF", "%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(URLEncoded(c.input), c.expected) << c.input;
}

TEST(URLDecoded, ReversesEscapesAndKeepsWhatItCannotDecode) {
  // Decoding has no failure result: text with a broken escape, or one whose bytes are not valid
  // UTF-8, such as "%C3", comes back as it was. A plus sign stays a plus sign and does not become
  // a space.
  const Case cases[] = {
      {"", ""},         {"abc", "abc"}, {"a%20b%26c%3Dd%2F%C3%A9", "a b&c=d/\xC3\xA9"},
      {"%2b%2B", "++"}, {"a+b", "a+b"}, {"100%", "100%"},
      {"%4", "%4"},     {"%zz", "%zz"}, {"ok%20then%", "ok%20then%"},
      {"%FF", "%FF"},   {"%C3", "%C3"}, {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(URLDecoded(c.input), c.expected) << c.input;
}

TEST(URLDecoded, RoundTripsEncodedText) {
  for (const std::string text : {"a b", "\xC3\xA9t\xC3\xA9", "100% & more", "~/x?y#z"}) {
    EXPECT_EQ(URLDecoded(URLEncoded(text)), text);
  }
}

TEST(ValidUTF8, JudgesEverySequenceWhereverItStandsInARunOfASCII) {
  const std::pair<std::string, bool> sequences[] = {
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x93\xB7", true},
      {"\x80", false},
      {"\xC3", false},
      {"\xC0\xAF", false},  // overlong
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},  // surrogate, too high
      {"\xFF", false},
      {std::string(1, '\0'), true},
  };
  for (const auto& [sequence, valid] : sequences) {
    // The lengths put the sequence before, on and after eight-byte boundaries: with 7 letters in
    // front, a three-byte sequence fills bytes 7 to 9. With nothing behind it, "\xC3" is cut off
    // by the end of the text; otherwise a "z" stands where its second byte should be.
    for (std::size_t before : {0, 1, 7, 8, 9, 16}) {
      for (std::size_t after : {0, 3, 8, 17}) {
        const std::string text = std::string(before, 'a') + sequence + std::string(after, 'z');
        EXPECT_EQ(isValidUTF8(text), valid) << before << " + " << sequence.size() << " + " << after;
      }
    }
  }
  EXPECT_TRUE(isValidUTF8(""));
  EXPECT_TRUE(isValidUTF8(std::string(100, 'x')));
}

TEST(UsableName, RefusesEmptyTextAndUnicodeWhiteSpace) {
  // Some literals are split before "b" because b is a hex digit and would otherwise be read as
  // part of the escape.
  const std::pair<std::string, bool> cases[] = {
      {"name", true},
      {"a-b_c.d", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"", false},
      {"a b", false},
      {"key\n", false},
      {"\tkey", false},
      {"a\rb", false},
      {"a\xC2\xA0"
       "b",
       false},  // no-break space
      {"a\xE2\x80\xA8"
       "b",
       false},  // line separator
      {"a\xE3\x80\x80"
       "b",
       false},  // ideographic space
      {"a\xC2\x85"
       "b",
       false},  // next line
      {"a\xE2\x80\x8B"
       "b",
       true},  // zero-width space is not white space
  };
  for (const auto& [text, usable] : cases) EXPECT_EQ(isUsableName(text), usable) << text;
}

}  // namespace
}  // namespace OrvantaSDK
