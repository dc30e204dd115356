#include "orvanta/foundation/core/FormatArgument.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace OrvantaCore {
namespace {

struct Described {
  std::string description() const { return "<described>"; }
};

struct FormatCase {
  const char* format;
  FormatArguments args;
  const char* expected;
};

// GoogleTest prints a failing parameter through this operator, which it finds by
// argument-dependent lookup, so it has to stay in the namespace of FormatCase.
std::ostream& operator<<(std::ostream& os, const FormatCase& c) {
  return os << '"' << c.format << "\" -> \"" << c.expected << '"';
}

class FormatStringTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatStringTest, FormatsLikeThePlatform) {
  const auto& c = GetParam();
  EXPECT_EQ(formatString(c.format, c.args), c.expected) << "format: " << c.format;
}

// Integers are handled at 64 bits: -1 under %u wraps to 2^64 - 1, which is 18446744073709551615.
// The real 3.9 under %d is truncated to 3, while 1e300 lies outside the integer range and is
// written as a real instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatStringTest,
    ::testing::Values(
        FormatCase{"[ERROR: %@:%@] %@", {"Upload", "42", "boom"}, "[ERROR: Upload:42] boom"},
        FormatCase{"%@ and %@", {std::string("a"), std::string_view("b")}, "a and b"},
        FormatCase{"%@|%@|%@|%@", {nullptr, true, 7, 2.5}, "(null)|true|7|2.5"},
        FormatCase{"count: %d, id: %d", {3, -4}, "count: 3, id: -4"},
        // The full value, never cut to 32 bits.
        FormatCase{"%d", {std::numeric_limits<std::int64_t>::max()}, "9223372036854775807"},
        FormatCase{"%lld of %lld", {10LL, 20LL}, "10 of 20"},
        FormatCase{"%.3f", {0.12345}, "0.123"}, FormatCase{"(%02d)", {7}, "(07)"},
        FormatCase{"%5s|%-5s|", {"ab", "cd"}, "   ab|cd   |"},
        FormatCase{"%x %X %o", {255, 255, 8}, "ff FF 10"},
        FormatCase{"%u", {-1}, "18446744073709551615"}, FormatCase{"%c", {0x263A}, "☺"},
        FormatCase{"100%% %@", {"done"}, "100% done"},
        FormatCase{"%2$@ %1$@", {"world", "hello"}, "hello world"},
        // A numeric conversion of text writes the text; a real fits an integer.
        FormatCase{"%d|%d", {"seven", 3.9}, "seven|3"}, FormatCase{"%d", {1e300}, "1e+300"},
        // Missing arguments and unknown conversions stay as written.
        FormatCase{"%@ %@", {"one"}, "one %@"}, FormatCase{"%k %@", {"x"}, "%k x"},
        FormatCase{"trailing %", {}, "trailing %"}, FormatCase{"%@", {Described{}}, "<described>"},
        FormatCase{"%@", {std::optional<int>{}}, "(null)"},
        FormatCase{"%@", {OrvantaPlatform::Value(OrvantaPlatform::Map{{"a", 1}})}, "{\"a\":1}"}));

TEST(FormatArgumentTest, ErrorsDescribeTheirDomainAndCode) {
  auto error = OrvantaPlatform::makeError("OrvantaCore.Sample", 3, "went wrong");
  std::string text = formatString("%@", FormatArguments{FormatArgument(error)});
  EXPECT_NE(text.find("OrvantaCore.Sample"), std::string::npos) << text;
  EXPECT_NE(text.find('3'), std::string::npos) << text;
  // An empty error pointer has to read like nullptr in the table above, not be dereferenced for
  // its domain.
  EXPECT_EQ(formatString("%@", FormatArguments{FormatArgument(OrvantaPlatform::ErrorPtr{})}),
            "(null)");
}

}  // namespace
}  // namespace OrvantaCore
