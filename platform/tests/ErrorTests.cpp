/*
 * Checks how userDescription turns a chain of errors into one line of text. FakeError offers a
 * case for each kind of answer its ErrorTraits can give, and describe passes that lookup in, while
 * errors of the domain "Other" have no such type and show the plain fallback.
 */
#include "orvanta/platform/base/Error.h"

#include <gtest/gtest.h>

namespace {

// The order matters: the values become error codes, so silent reads as "error 3", and speaks
// shares code 0 with a row of another domain.
enum class FakeError { speaks, wraps, refuses, silent };

}  // namespace

template <>
struct OrvantaPlatform::ErrorTraits<FakeError> {
  static constexpr std::string_view domain() { return "Tests.FakeError"; }
  static long code(FakeError e) { return static_cast<long>(e); }
  static std::optional<std::string> description(FakeError) { return {}; }
  // A text is used as it is, an empty message adds no words and leaves them to the underlying
  // error, and nullopt falls back to domain and code. The true given for refuses ends the chain,
  // so what lies beneath it is not shown.
  static std::optional<UserMessage> userMessage(const Error& error) {
    switch (static_cast<FakeError>(error.code)) {
      case FakeError::speaks:
        return UserMessage{"it speaks"};
      case FakeError::wraps:
        return UserMessage{};
      case FakeError::refuses:
        return UserMessage{"it refuses", true};
      case FakeError::silent:
        break;
    }
    return std::nullopt;
  }
};

namespace {

using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::makeError;

ErrorPtr fake(FakeError e, ErrorPtr underlying = {}) {
  return makeError("Tests.FakeError", static_cast<long>(e), {}, {}, {}, std::move(underlying));
}

std::string describe(const ErrorPtr& error) {
  return OrvantaPlatform::userDescription(error, OrvantaPlatform::userMessageOf<FakeError>);
}

TEST(UserDescription, EachErrorOfTheChainReadsAsItsTypeOrItsDescriptionTells) {
  // The trailing dots are missing from the expected texts below.
  const ErrorPtr described = makeError("Other", 7, "Something failed...");
  const ErrorPtr bare = makeError("Other", 7);
  struct Case {
    const char* name;
    ErrorPtr error;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing", nullptr, "unknown error"},
      {"own words, then the description", fake(FakeError::speaks, described),
       "it speaks: Something failed"},
      {"a wrapper leaves the words to what it wraps", fake(FakeError::wraps, bare),
       "Other error 7"},
      {"a wrapper alone says nothing", fake(FakeError::wraps), "unknown error"},
      {"the chain ends with a refusal",
       fake(FakeError::speaks, fake(FakeError::refuses, described)), "it speaks: it refuses"},
      {"a type without words for the case", fake(FakeError::silent), "Tests.FakeError error 3"},
      {"another domain with the same code", makeError("Other", 0, {}, {}, {}, described),
       "Other error 0: Something failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.error), c.expected) << c.name;
}

TEST(UserDescription, ReadsAtMostEightErrorsOfADeepChain) {
  ErrorPtr chain;
  for (int i = 0; i < 20; ++i) chain = fake(FakeError::speaks, chain);
  std::string expected = "it speaks";
  // Starts at 1 because the first part is already there: 1 + 7 gives eight parts out of twenty
  // errors.
  for (int i = 1; i < 8; ++i) expected += ": it speaks";
  EXPECT_EQ(describe(chain), expected);
}

}  // namespace
