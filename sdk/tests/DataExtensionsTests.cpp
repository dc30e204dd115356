#include "orvanta/sdk/DataExtensions.h"

#include <gtest/gtest.h>

#include <string>

namespace OrvantaSDK {
namespace {

using OrvantaPlatform::Data;

Data bytes(std::string_view text) {
  return Data(text.begin(), text.end());
}

// Writes the high four bits first, so the byte 0x0b becomes "0b" and a digest has two characters
// for each byte.
std::string hex(const Data& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

TEST(HMAC, MatchesPublishedTestVectors) {
  // The digest is lower-case hex to match the output of hex; upper-case letters in the table would
  // fail the comparison.
  struct Case {
    Algorithm algorithm;
    Data key;
    Data message;
    std::string digest;
  };
  const Case cases[] = {
      // RFC 2202
      {Algorithm::sha1, Data(20, 0x0b), bytes("Hi There"),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Algorithm::sha1, bytes("Jefe"), bytes("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Algorithm::md5, bytes("Jefe"), bytes("what do ya want for nothing?"),
       "750c783e6ab0b503eaa86e310a5db738"},
      // RFC 4231 case 2
      {Algorithm::sha224, bytes("Jefe"), bytes("what do ya want for nothing?"),
       "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
      {Algorithm::sha256, bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Algorithm::sha384, bytes("Jefe"), bytes("what do ya want for nothing?"),
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
       "8e2240ca5e69e2c78b3239ecfab21649"},
      {Algorithm::sha512, bytes("Jefe"), bytes("what do ya want for nothing?"),
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      // Empty key and message.
      {Algorithm::sha1, Data{}, Data{}, "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const auto& c : cases) {
    // The algorithm's number is printed on failure because several cases share the same key and
    // message.
    EXPECT_EQ(hex(hmac(c.algorithm, c.key, c.message)), c.digest) << static_cast<int>(c.algorithm);
  }
}

TEST(HMAC, AlgorithmRawValuesRoundTrip) {
  for (auto a : {Algorithm::md5, Algorithm::sha1, Algorithm::sha224, Algorithm::sha256,
                 Algorithm::sha384, Algorithm::sha512}) {
    EXPECT_EQ(algorithmFromRawValue(static_cast<int>(a)), a);
  }
  // The values on both sides of the range must give nothing, not a neighbouring algorithm.
  EXPECT_EQ(algorithmFromRawValue(6), std::nullopt);
  EXPECT_EQ(algorithmFromRawValue(-1), std::nullopt);
}

TEST(ToJSON, YieldsOnlyObjects) {
  const auto object = toJSON(bytes(R"({"Code":200,"Response":{"Uri":"/x"}})"));
  // An assertion that stops the test, because the next lines dereference the optional.
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->find("Code")->asInteger(), 200);
  EXPECT_EQ(object->find("Response")->getString("Uri"), "/x");

  // The first four texts are valid JSON whose top level is not an object; the last four, from the
  // empty text on, are not JSON. Both groups must give nothing.
  for (const char* text : {"[1,2]", "\"text\"", "42", "null", "", "{", "{\"a\":}", "\xFF"}) {
    EXPECT_FALSE(toJSON(bytes(text)).has_value()) << text;
  }
}

}  // namespace
}  // namespace OrvantaSDK
