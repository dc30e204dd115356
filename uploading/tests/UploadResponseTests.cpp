/*
 * Pins down how the service's answer to an upload is read and how upload errors are worded for the
 * user. A table feeds bodies and transport errors to makeUploadResponse and checks the resulting
 * status, service code, error and URIs as one set. The remaining tests cover the service's error
 * codes, namely which are known, which rule out a retry and what text they have, and then the
 * sentences made from chains of wrapped errors.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "orvanta/platform/base/Error.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/uploading/AbstractUploadOperation.h"
#include "orvanta/uploading/UploadRequest.h"
#include "orvanta/uploading/UploadResponse.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaUploading;
using OrvantaPlatform::Data;
using OrvantaPlatform::Error;
using OrvantaPlatform::ErrorPtr;
using Status = UploadResponse::Status;

namespace {

// Copies the characters without a terminator. Empty text gives empty data, which is a different
// input from having no data at all.
Data bytes(const std::string& text) {
  return Data(text.begin(), text.end());
}

// The two URIs are repeated literally in ClassifiesTheAnswer, so a change here must be made there
// as well, and in the table's last row.
const std::string kSuccess =
    R"({"stat":"ok","Image":{"AlbumImageUri":"/api/v2/album/a/image/i-0","ImageUri":"/api/v2/image/i-0"}})";

// One answer and everything expected of it. A row gives the body and the transport error
// independently, because both can be present at once.
struct ResponseCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and consist
  // of characters that GoogleTest accepts in names.
  const char* name;
  // Unset means that no data arrived, while an empty string means that data of length zero
  // arrived.
  std::optional<std::string> body;
  ErrorPtr transportError;
  Status status;
  // The code the service sent, if a usable one was found. It is separate from errorCode, which
  // belongs to the error object.
  std::optional<long long> code;
  // Expected error: domain and code (empty domain: no error).
  std::string errorDomain;
  // Not looked at when the domain is empty.
  long errorCode;
};

// Lets GoogleTest print a row by its name instead of dumping the raw bytes of the structure.
std::ostream& operator<<(std::ostream& os, const ResponseCase& c) {
  return os << c.name;
}

ErrorPtr urlError(long code) {
  return OrvantaPlatform::makeError(Error::kURLErrorDomain, code);
}

class MakeUploadResponse : public ::testing::TestWithParam<ResponseCase> {};

// Checks all parts of the response for each row, so a right status with a wrong error or a
// leftover URI still fails.
TEST_P(MakeUploadResponse, ClassifiesTheAnswer) {
  const auto& c = GetParam();
  std::optional<Data> data;
  if (c.body) data = bytes(*c.body);
  UploadResponse response = makeUploadResponse(data, c.transportError);

  EXPECT_EQ(response.status(), c.status);
  EXPECT_EQ(response.code(), c.code);
  // No expected domain means that the error must be null, not merely an error with code 0.
  if (c.errorDomain.empty()) {
    EXPECT_EQ(response.error(), nullptr);
  } else {
    ASSERT_NE(response.error(), nullptr);
    EXPECT_THAT(response.error(), ErrorIs(c.errorDomain, c.errorCode));
  }
  // URIs are exposed on success only. The row without ImageUri does send an album image URI, but a
  // half-complete answer must not hand it out.
  if (c.status == Status::success) {
    EXPECT_EQ(response.albumImageUri(), "/api/v2/album/a/image/i-0");
    EXPECT_EQ(response.imageUri(), "/api/v2/image/i-0");
  } else {
    EXPECT_FALSE(response.albumImageUri());
    EXPECT_FALSE(response.imageUri());
  }
  if (c.transportError) {
    // The transport error travels inside UploadError.network.
    EXPECT_EQ(response.error()->underlying, c.transportError);
  }
}

// The domains expected in the table. The request builder has an UploadError too, under another
// domain, so the full string matters.
const char* kUploadError = "OrvantaUploading.UploadError";
const char* kAPIError = "OrvantaUploading.UploadAPIError";
const char* kUnknown = "OrvantaUploading.UnknownUploadAPIError";

// The rows fix an order of precedence. A transport error comes first, even over a success body,
// and only -999 in the URL domain means cancelled. A complete success comes next, even if a code
// is present. Then the code decides: 63 is terminal, 62 and 68 are retriable, and 99 is unknown
// but kept and retriable. A code must be an integral number, so 63.0 is read as 63, while 63.5,
// "63" and true give no code. Whatever remains is an unreadable answer, reported as code 4 and
// retriable.
INSTANTIATE_TEST_SUITE_P(
    Rules, MakeUploadResponse,
    ::testing::Values(
        ResponseCase{"CancelledWinsOverSuccessBody",
                     kSuccess,
                     urlError(-999),
                     Status::cancelled,
                     {},
                     kUploadError,
                     1},
        ResponseCase{"TimedOutIsRetriable",
                     {},
                     urlError(-1001),
                     Status::retriableError,
                     {},
                     kUploadError,
                     1},
        ResponseCase{"MinusNineNineNineOfAnotherDomain",
                     {},
                     OrvantaPlatform::makeError("Other", -999),
                     Status::retriableError,
                     {},
                     kUploadError,
                     1},
        ResponseCase{"Success", kSuccess, nullptr, Status::success, {}, "", 0},
        ResponseCase{"OkWithoutImageUri",
                     R"({"stat":"ok","Image":{"AlbumImageUri":"/a"}})",
                     nullptr,
                     Status::retriableError,
                     {},
                     kUploadError,
                     4},
        ResponseCase{"OkSpelledOtherwise",
                     R"({"stat":"OK","Image":{"AlbumImageUri":"/a","ImageUri":"/i"}})",
                     nullptr,
                     Status::retriableError,
                     {},
                     kUploadError,
                     4},
        ResponseCase{"UriThatIsNoString",
                     R"({"stat":"ok","Image":{"AlbumImageUri":"/a","ImageUri":7}})",
                     nullptr,
                     Status::retriableError,
                     {},
                     kUploadError,
                     4},
        ResponseCase{"AlbumFullIsTerminal", R"({"stat":"fail","code":63})", nullptr,
                     Status::terminalError, 63, kAPIError, 63},
        ResponseCase{"CodeAsIntegralReal", R"({"code":63.0})", nullptr, Status::terminalError, 63,
                     kAPIError, 63},
        ResponseCase{"NoFileIsRetriable", R"({"stat":"fail","code":62})", nullptr,
                     Status::retriableError, 62, kAPIError, 62},
        ResponseCase{"AmbiguousTargetIsRetriable", R"({"code":68})", nullptr,
                     Status::retriableError, 68, kAPIError, 68},
        ResponseCase{"UnknownCode", R"({"stat":"fail","code":99})", nullptr, Status::retriableError,
                     99, kUnknown, 1},
        ResponseCase{
            "CodeAsText", R"({"code":"63"})", nullptr, Status::retriableError, {}, kUploadError, 4},
        ResponseCase{"FractionalCode",
                     R"({"code":63.5})",
                     nullptr,
                     Status::retriableError,
                     {},
                     kUploadError,
                     4},
        ResponseCase{"BooleanCode",
                     R"({"code":true})",
                     nullptr,
                     Status::retriableError,
                     {},
                     kUploadError,
                     4},
        ResponseCase{"NoBody", std::nullopt, nullptr, Status::retriableError, {}, kUploadError, 4},
        ResponseCase{"EmptyBody", "", nullptr, Status::retriableError, {}, kUploadError, 4},
        ResponseCase{
            "NotJSON", "<html>busy</html>", nullptr, Status::retriableError, {}, kUploadError, 4},
        ResponseCase{
            "JSONArray", R"([{"code":63}])", nullptr, Status::retriableError, {}, kUploadError, 4},
        ResponseCase{
            "SuccessBeforeCode",
            R"({"stat":"ok","code":63,"Image":{"AlbumImageUri":"/api/v2/album/a/image/i-0","ImageUri":"/api/v2/image/i-0"}})",
            nullptr,
            Status::success,
            {},
            "",
            0}),
    [](const auto& param) { return std::string(param.param.name); });

// An unknown service code does not become the error's own code, which is 1 as the table shows, so
// 99 has to be read back through this function.
TEST(UploadResponse, UnknownCodeKeepsTheServiceCode) {
  auto response = makeUploadResponse(bytes(R"({"code":99})"), nullptr);
  EXPECT_EQ(unknownUploadAPIErrorCode(response.error()), 99);
}

// Goes through the known codes one by one, then the numbers around them.
TEST(UploadAPIError, RawValuesTextsAndRecoverability) {
  struct Row {
    int raw;
    bool unrecoverable;
  };
  // Sixteen codes, of which 62 and 68 alone may be retried. This must agree with the response
  // table, where the same two give a retriable status and 63 a terminal one.
  const Row known[] = {{5, true},  {6, true},  {31, true}, {60, true}, {61, true}, {62, false},
                       {63, true}, {64, true}, {65, true}, {66, true}, {67, true}, {68, false},
                       {69, true}, {70, true}, {71, true}, {72, true}};
  for (const auto& row : known) {
    auto error = uploadAPIErrorFromRawValue(row.raw);
    // Fatal, because the lines below dereference the value. The message names the code that was
    // not recognized.
    ASSERT_TRUE(error) << row.raw;
    EXPECT_EQ(static_cast<int>(*error), row.raw);
    EXPECT_EQ(UnrecoverableUploadAPIError().contains(*error), row.unrecoverable) << row.raw;
    EXPECT_FALSE(localizedDescription(*error).empty());
  }
  // These lie just outside the known groups: 4 and 7 around 5 and 6, 30 and 32 around 31, 59 and
  // 73 around 60 to 72. Zero and a negative number are refused as well.
  for (int raw : {0, 4, 7, 30, 32, 59, 73, -5})
    EXPECT_FALSE(uploadAPIErrorFromRawValue(raw)) << raw;

  EXPECT_EQ(localizedDescription(UploadAPIError::quentaSubscriptionRequired),
            "Quenta Subscription is required");
  // The text is the enumeration's own; the platform error does not carry it.
  auto error = OrvantaPlatform::toError(UploadAPIError::maxAlbumCount);
  // The platform error takes the enumeration's raw value as its code, so 63 can be recognized
  // again after the conversion.
  EXPECT_EQ(error->code, 63);
  EXPECT_EQ(error->localizedDescription().find("Album is at maximum capacity"), std::string::npos);
}

// Each error of the upload module tells the user what it knows and leaves
// the rest to the errors it wraps.
TEST(UploadErrors, SpeakToTheUserInTheirOwnWords) {
  using OperationError = AbstractUploadOperation::OperationError;
  // Taken from a parsed answer rather than built by hand, so the first case below wraps the error
  // that the response code really produces.
  const ErrorPtr refusal = makeUploadResponse(bytes(R"({"code":63})"), nullptr).error();
  struct Case {
    const char* name;
    ErrorPtr error;
    std::string expected;
  };
  // An operation error around a refusal adds no words of its own; the refusal supplies the
  // sentence. A refusal in turn hides what it wraps, so the URL error in the third row leaves no
  // trace. A network error passes on its cause's text without the final full stop, and with no
  // cause it falls back to its domain and code.
  const Case cases[] = {
      {"terminal refusal", makeOperationError(OperationError::terminalError, refusal),
       "the service refused the file: Album is at maximum capacity (code 63)"},
      {"unknown service code", makeUploadResponse(bytes(R"({"code":99})"), nullptr).error(),
       "the service refused the file with code 99"},
      {"refusal ends the chain",
       OrvantaPlatform::makeError("OrvantaUploading.UploadAPIError", 5, {}, {}, {}, urlError(-1)),
       "the service refused the file: A system error occurred (code 5)"},
      {"unreadable answer", makeUploadResponse(bytes("<html>"), nullptr).error(),
       "the service's answer to the upload could not be read"},
      {"transport failure",
       makeUploadError(UploadError::network,
                       OrvantaPlatform::makeError(Error::kURLErrorDomain, -1005,
                                                  "The network connection was lost.")),
       "The network connection was lost"},
      {"network failure without its cause", makeUploadError(UploadError::network),
       "OrvantaUploading.UploadError error 1"},
      {"missing destination", makeOperationError(OperationError::missingUploadDestination),
       "the upload's destination could not be created or found"},
      {"a file name a header cannot carry",
       makeOperationError(OperationError::requestCreationFailure,
                          OrvantaPlatform::toError(TQAPI::UploadError::invalidDestinationFilename)),
       "the file name cannot be sent to the service: it is empty or holds a line break"},
  };
  for (const auto& c : cases) {
    // The type list decides whose messages are used. UploadError and TQAPI::UploadError are two
    // different types and both are needed: the last case depends on the second.
    EXPECT_EQ(OrvantaPlatform::userDescription(
                  c.error,
                  OrvantaPlatform::userMessageOf<UploadAPIError, UnknownUploadAPIError, UploadError,
                                                 OperationError, TQAPI::UploadError>),
              c.expected)
        << c.name;
  }
}

}  // namespace
