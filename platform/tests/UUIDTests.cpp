#include "orvanta/platform/data/UUID.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace OrvantaPlatform {
namespace {

TEST(UUIDString, IsAFreshVersionFourUUIDInEitherCase) {
  const std::regex upper("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  const std::regex lower("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto a = makeUUIDString();
    const auto b = makeUUIDString(true);
    EXPECT_TRUE(std::regex_match(a, upper)) << a;
    EXPECT_TRUE(std::regex_match(b, lower)) << b;
    seen.insert(a);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 40u);
}

TEST(UUIDString, NameBasedIsVersionFiveInTheURLNamespace) {
  // As other implementations of RFC 4122 compute it.
  EXPECT_EQ(makeNameBasedUUIDString("file:///photos/IMG_0001"),
            "A97484CE-A6EF-512D-BA08-30E2D12BDCB3");
  EXPECT_EQ(makeNameBasedUUIDString("file:///photos/IMG_0001"),
            makeNameBasedUUIDString("file:///photos/IMG_0001"));
  EXPECT_NE(makeNameBasedUUIDString("file:///photos/IMG_0001"),
            makeNameBasedUUIDString("file:///photos/IMG_0002"));
}

}  // namespace
}  // namespace OrvantaPlatform
