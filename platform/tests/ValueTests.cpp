#include "orvanta/platform/data/Value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>
#include "orvanta/platform/data/PropertyList.h"
#include "orvanta/testing/Matchers.h"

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

// Integer tokens from -2^63 to 2^64-1 stay exact integers through JSON and
// both property-list forms; beyond that range they are reals.
TEST(Value, IntegersKeepTheWholeUnsignedRange) {
  constexpr auto kMaxSigned = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMinSigned = std::numeric_limits<std::int64_t>::min();
  struct Row {
    const char* json;
    Value::Type type;
    std::optional<std::int64_t> integer;
    std::optional<std::uint64_t> unsignedInteger;
  } rows[] = {
      {"0", Value::Type::Integer, 0, 0u},
      {"9223372036854775807", Value::Type::Integer, kMaxSigned, 9223372036854775807u},
      {"9223372036854775808", Value::Type::Integer, std::nullopt, 9223372036854775808u},
      {"18446744073709551615", Value::Type::Integer, std::nullopt, 18446744073709551615u},
      {"18446744073709551616", Value::Type::Real, std::nullopt, std::nullopt},
      {"-1", Value::Type::Integer, -1, std::nullopt},
      {"-9223372036854775808", Value::Type::Integer, kMinSigned, std::nullopt},
      {"-9223372036854775809", Value::Type::Real, std::nullopt, std::nullopt},
      {"5.0", Value::Type::Real, std::nullopt, std::nullopt},
      {"true", Value::Type::Bool, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    auto parsed = Value::fromJSON(row.json);
    ASSERT_THAT(parsed, IsOk());
    const Value& v = *parsed;
    EXPECT_EQ(v.type(), row.type);
    EXPECT_EQ(v.asInteger(), row.integer);
    EXPECT_EQ(v.asUnsigned(), row.unsignedInteger);
    if (row.unsignedInteger) {
      EXPECT_EQ(v, Value(*row.unsignedInteger));
      EXPECT_EQ(v.asReal(), static_cast<double>(*row.unsignedInteger));
    }
    if (v.isInteger()) {
      EXPECT_EQ(v.toJSON(), row.json);
    }
    for (bool pretty : {false, true}) {
      auto back = Value::fromJSON(v.toJSON(pretty));
      ASSERT_THAT(back, IsOk());
      EXPECT_EQ(*back, v);
    }
    const Value list(Array{v, Map{{"n", v}}});
    for (auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
      auto bytes = PropertyList::serialize(list, format);
      ASSERT_THAT(bytes, IsOk());
      auto back = PropertyList::parse(*bytes);
      ASSERT_THAT(back, IsOk());
      EXPECT_EQ(*back, list) << (format == PropertyListFormat::XML ? "xml" : "binary");
    }
  }
}

TEST(Value, JsonRoundTripKeepsKeyOrder) {
  Value v(Map{{"z", 1}, {"a", "two"}, {"m", Array{true, nullptr}}});
  EXPECT_EQ(v.toJSON(), R"({"z":1,"a":"two","m":[true,null]})");
  auto back = Value::fromJSON(v.toJSON());
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, v);
}

// Compact JSON is written straight from the value; it must read exactly as
// the JSON library writes the same document (checked here against the
// library's own compact form of the pretty text).
TEST(Value, CompactJsonIsWhatTheJsonLibraryWrites) {
  const std::string strings[] = {
      "",
      "plain",
      "quote \" and backslash \\ and slash /",
      "\b\f\n\r\t",
      std::string("nul \0 and \x01\x1f\x7f", 13),
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7",
      "bad \xFF byte",
      "cut \xE2\x82",
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
  };
  std::mt19937 random(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::function<Value(int)> make = [&](int depth) -> Value {
    switch (pick(depth > 2 ? 7 : 9)) {
      case 0:
        return Value();
      case 1:
        return Value(pick(2) == 0);
      case 2: {
        const long long integers[] = {0, -1, 42, std::numeric_limits<long long>::min(),
                                      std::numeric_limits<long long>::max()};
        return Value(integers[pick(5)]);
      }
      case 3: {
        const double reals[] = {0.0, -0.0, 1.5,     1e300,
                                5.0, 0.1,  -2.5e-8, std::numeric_limits<double>::infinity()};
        return Value(reals[pick(8)]);
      }
      case 4:
      case 5:
        return Value(strings[pick(std::size(strings))]);
      case 6:
        return Value(Data{0x00, 0xFF, 0x10});
      case 7: {
        Array a;
        for (std::size_t i = pick(4); i > 0; --i) a.push_back(make(depth + 1));
        return Value(std::move(a));
      }
      default: {
        Map m;
        for (std::size_t i = pick(4); i > 0; --i)
          m.set(strings[pick(std::size(strings))] + std::to_string(i), make(depth + 1));
        return Value(std::move(m));
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    const Value v = make(0);
    const std::string expected = nlohmann::ordered_json::parse(v.toJSON(true)).dump();
    ASSERT_EQ(v.toJSON(), expected) << v.toJSON(true);
  }
  EXPECT_EQ(Value(Date{0}).toJSON(),
            nlohmann::ordered_json::parse(Value(Date{0}).toJSON(true)).dump());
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
