#pragma once

// gmock matchers for results and errors that print the error, not "false",
// when a check fails. Header-only; any suite can include it.
//
//   EXPECT_THAT(result, IsOk());                       // a Result<T> with a value
//   EXPECT_THAT(result, ErrorIs("NSURLErrorDomain", -1001));
//   EXPECT_THAT(error, ErrorIs(DecodingError::typeMismatch));   // a typed case
//
// Both take a Result<T> or an ErrorPtr (IsOk: no error).

#include <gmock/gmock.h>

#include <ostream>
#include <string>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/base/Result.h"

namespace OrvantaPlatform {

// Read by gtest when it prints a value in a failure message.
inline void PrintTo(const ErrorPtr& error, std::ostream* os) {
  *os << (error ? error->debugDescription() : std::string("no error"));
}

template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (result.ok()) {
    *os << "a value";
  } else {
    PrintTo(result.error(), os);
  }
}

}  // namespace OrvantaPlatform

namespace OrvantaTesting {

namespace MatcherDetail {

inline OrvantaPlatform::ErrorPtr errorOf(const OrvantaPlatform::ErrorPtr& error) {
  return error;
}

template <class T>
OrvantaPlatform::ErrorPtr errorOf(const OrvantaPlatform::Result<T>& result) {
  return result.ok() ? nullptr : result.error();
}

inline bool explainError(const OrvantaPlatform::ErrorPtr& error, const std::string& domain,
                         long code, ::testing::MatchResultListener* listener) {
  if (!error) {
    *listener << "which has no error";
    return false;
  }
  *listener << "which is " << error->debugDescription();
  return error->domain == domain && error->code == code;
}

}  // namespace MatcherDetail

MATCHER(IsOk, negation ? "holds an error" : "holds no error") {
  OrvantaPlatform::ErrorPtr error = MatcherDetail::errorOf(arg);
  if (error) *result_listener << "which is " << error->debugDescription();
  return error == nullptr;
}

MATCHER_P2(ErrorIs, domain, code,
           std::string(negation ? "is not the error " : "is the error ") + std::string(domain) +
               "(" + std::to_string(static_cast<long>(code)) + ")") {
  return MatcherDetail::explainError(MatcherDetail::errorOf(arg), std::string(domain),
                                     static_cast<long>(code), result_listener);
}

// A typed error case, through its ErrorTraits.
MATCHER_P(ErrorIs, errorCase,
          std::string(negation ? "is not the error " : "is the error ") +
              std::string(OrvantaPlatform::ErrorTraits<errorCase_type>::domain()) + "(" +
              std::to_string(OrvantaPlatform::ErrorTraits<errorCase_type>::code(errorCase)) + ")") {
  using Traits = OrvantaPlatform::ErrorTraits<errorCase_type>;
  return MatcherDetail::explainError(MatcherDetail::errorOf(arg), std::string(Traits::domain()),
                                     static_cast<long>(Traits::code(errorCase)), result_listener);
}

}  // namespace OrvantaTesting
