/*
 * Checks that IsOk and ErrorIs work on both a Result and a bare ErrorPtr, and that a mismatch is
 * explained by the error it met. ErrorIs is tried with a domain and code and with an enum value. A
 * sample enum with its own ErrorTraits supplies the latter, independent of any real error type.
 */
#include "orvanta/testing/Matchers.h"

#include <gtest/gtest.h>

namespace OrvantaTesting {
namespace {

using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::makeError;
using OrvantaPlatform::Result;
using ::testing::Matcher;

enum class SampleError { first, second };

}  // namespace
}  // namespace OrvantaTesting

// A specialization cannot be declared inside the unnamed namespace, so that is closed above and
// reopened below. It must also come before the first use of the enum as an error.
template <>
struct OrvantaPlatform::ErrorTraits<OrvantaTesting::SampleError> {
  static constexpr std::string_view domain() { return "Sample.Error"; }
  // The enum's number is the error code: second is 1, hence "Sample.Error(1)" in the description
  // checked at the end.
  static long code(OrvantaTesting::SampleError e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaTesting::SampleError) { return {}; }
};

namespace OrvantaTesting {
namespace {

// Returns only the text a matcher writes for a value and ignores whether it matched. The
// conversion to Matcher<const T&> gives a matcher made for several types one concrete type to be
// called with.
template <class T, class M>
std::string explain(const M& matcher, const T& value) {
  ::testing::StringMatchResultListener listener;
  Matcher<const T&>(matcher).MatchAndExplain(value, &listener);
  return listener.str();
}

TEST(Matchers, MatchResultsAndErrorsAndNameTheErrorOnFailure) {
  const ErrorPtr timedOut = makeError("NSURLErrorDomain", -1001, "The request timed out.");
  const Result<int> value = 3;
  const Result<int> failure = timedOut;
  const Result<void> done;

  EXPECT_THAT(value, IsOk());
  EXPECT_THAT(done, IsOk());
  // A null ErrorPtr means no error.
  EXPECT_THAT(ErrorPtr(), IsOk());
  EXPECT_THAT(failure, ::testing::Not(IsOk()));
  EXPECT_THAT(failure, ErrorIs("NSURLErrorDomain", -1001));
  EXPECT_THAT(timedOut, ErrorIs("NSURLErrorDomain", -1001));
  EXPECT_THAT(timedOut, ::testing::Not(ErrorIs("NSURLErrorDomain", -999)));
  EXPECT_THAT(value, ::testing::Not(ErrorIs("NSURLErrorDomain", -1001)));
  EXPECT_THAT(OrvantaPlatform::toError(SampleError::second), ErrorIs(SampleError::second));
  EXPECT_THAT(OrvantaPlatform::toError(SampleError::second),
              ::testing::Not(ErrorIs(SampleError::first)));

  // A failed check says what the error was.
  EXPECT_THAT(explain(IsOk(), failure), ::testing::HasSubstr("The request timed out."));
  EXPECT_THAT(explain(ErrorIs("NSURLErrorDomain", -999), timedOut),
              ::testing::HasSubstr("NSURLErrorDomain"));
  EXPECT_THAT(explain(ErrorIs("NSURLErrorDomain", -999), value), ::testing::HasSubstr("no error"));
  EXPECT_EQ(::testing::PrintToString(failure), timedOut->debugDescription());
  EXPECT_EQ(::testing::DescribeMatcher<ErrorPtr>(ErrorIs(SampleError::second)),
            "is the error Sample.Error(1)");
}

}  // namespace
}  // namespace OrvantaTesting
