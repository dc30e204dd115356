#include "platform/data/Value.h"

#include <gtest/gtest.h>
#include "testing/Matchers.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaPlatform;

TEST(Value, JsonKeepsTypesApart) {
  auto v = Value::fromJSON(R"({"b":true,"i":5,"r":5.0,"big":1e300,"s":"x","n":null,"a":[1]})");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->getBool("b"), true);
  EXPECT_EQ(v->get("b")->asInteger(), std::nullopt);
  EXPECT_EQ(v->getInteger("i"), 5);
  EXPECT_EQ(v->getInteger("r"), std::nullopt);
  EXPECT_EQ(v->get("r")->asExactInteger(), 5);
  EXPECT_EQ(v->get("big")->asExactInteger(), std::nullopt);
  EXPECT_TRUE(v->get("n")->isNull());
  EXPECT_EQ(v->get("a")->asArray()->size(), 1u);
}

TEST(Value, JsonRoundTripKeepsKeyOrder) {
  Value v(Map{{"z", 1}, {"a", "two"}, {"m", Array{true, nullptr}}});
  EXPECT_EQ(v.toJSON(), R"({"z":1,"a":"two","m":[true,null]})");
  auto back = Value::fromJSON(v.toJSON());
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, v);
}

TEST(Value, MalformedAndDeepJsonFail) {
  for (const char* text : {"{", "[1,", "{\"a\":}", "", "nul"}) {
    auto v = Value::fromJSON(text);
    EXPECT_THAT(v, ::testing::Not(IsOk())) << text;
  }
  std::string deep(100000, '[');
  EXPECT_FALSE(Value::fromJSON(deep).ok());
}

TEST(Value, Base64) {
  struct Case {
    std::string raw, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    Data d(c.raw.begin(), c.raw.end());
    EXPECT_EQ(base64Encode(d), c.encoded);
    EXPECT_EQ(base64Decode(c.encoded), d);
  }
  EXPECT_EQ(base64Decode("Zm9v!"), std::nullopt);
}
