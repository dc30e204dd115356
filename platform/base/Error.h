#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace OrvantaPlatform {

// An error value in the manner of the original platform: a domain, an integer
// code and a user-info map. Errors travel as ErrorPtr.
struct Error {
  static constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
  static constexpr const char* kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
  static constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
  static constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
  static constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

  std::string domain;
  long code = 0;
  std::map<std::string, std::string> userInfo;
  std::shared_ptr<const Error> underlying;

  // The "NSLocalizedDescription" entry, or the platform's generic sentence.
  std::string localizedDescription() const;
  std::optional<std::string> localizedFailureReason() const;
  // "domain(code)" plus the description, for logs.
  std::string debugDescription() const;
};

using ErrorPtr = std::shared_ptr<const Error>;

ErrorPtr makeError(std::string domain, long code, std::optional<std::string> description = {},
                   std::optional<std::string> failureReason = {},
                   std::map<std::string, std::string> userInfo = {}, ErrorPtr underlying = {});

// How one error of a chain reads to the user.
struct UserMessage {
  // Empty: the error adds nothing of its own; the errors beneath it speak.
  std::string text;
  // The errors beneath add nothing to it.
  bool endsChain = false;
};

// Typed error enumerations become Error values through a specialisation of
// ErrorTraits: domain() is the qualified type name ("Module.Type"), code() the
// raw value or the case's position, description() the English text if any.
// A type with words for the user adds userMessage(const Error&), which
// answers nothing where the error's own description serves.
template <class E>
struct ErrorTraits;

template <class E>
ErrorPtr toError(E e) {
  using T = ErrorTraits<E>;
  return makeError(std::string(T::domain()), T::code(e), T::description(e));
}

// The same, around the error that caused it.
template <class E>
ErrorPtr toError(E e, ErrorPtr underlying) {
  using T = ErrorTraits<E>;
  return makeError(std::string(T::domain()), T::code(e), T::description(e), {}, {},
                   std::move(underlying));
}

// True when err has the domain and code of the typed case.
template <class E>
bool isError(const Error& err, E e) {
  using T = ErrorTraits<E>;
  return err.domain == T::domain() && err.code == T::code(e);
}

template <class E>
bool isError(const ErrorPtr& err, E e) {
  return err && isError(*err, e);
}

// The userMessage of the first listed type whose domain is the error's.
template <class... E>
std::optional<UserMessage> userMessageOf(const Error& error) {
  std::optional<UserMessage> words;
  (void)((error.domain == ErrorTraits<E>::domain() &&
          (words = ErrorTraits<E>::userMessage(error), true)) ||
         ...);
  return words;
}

using UserMessageLookup = std::function<std::optional<UserMessage>(const Error&)>;

// An error and the errors beneath it (at most eight) in the user's words,
// joined by ": ". Each error reads as words gives it, else as its localized
// description without closing full stops, else as "<domain> error <code>";
// "unknown error" when nothing is said.
std::string userDescription(const ErrorPtr& error, const UserMessageLookup& words);

namespace URLError {
constexpr long kUnknown = -1;
constexpr long kCancelled = -999;
constexpr long kBadURL = -1000;
constexpr long kTimedOut = -1001;
constexpr long kUnsupportedURL = -1002;
constexpr long kCannotFindHost = -1003;
constexpr long kCannotConnectToHost = -1004;
constexpr long kNetworkConnectionLost = -1005;
constexpr long kHTTPTooManyRedirects = -1007;
constexpr long kBadServerResponse = -1011;
constexpr long kSecureConnectionRequired = -1022;
constexpr long kFileDoesNotExist = -1100;
constexpr long kDataLengthExceedsMaximum = -1103;
constexpr long kSecureConnectionFailed = -1200;
constexpr long kServerCertificateUntrusted = -1202;
constexpr long kCannotOpenFile = -3000;
constexpr long kCannotWriteToFile = -3003;
}  // namespace URLError

}  // namespace OrvantaPlatform
