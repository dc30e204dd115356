// The upload endpoint's answer, whose body alone decides the outcome.

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/testing/fuzz/FuzzSupport.h"
#include "orvanta/uploading/UploadResponse.h"

using OrvantaFuzz::check;
using OrvantaUploading::UploadResponse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = OrvantaFuzz::bytes(data, size);
  // The null error stands for a transfer that completed, which leaves the body to decide the
  // status.
  UploadResponse response = OrvantaUploading::makeUploadResponse(body, nullptr);
  using Status = UploadResponse::Status;
  if (response.status() == Status::success) {
    check(response.albumImageUri() && response.imageUri(), "a success has both URIs");
    check(!response.code() && !response.error(), "a success has no code and no error");
    // The body is parsed a second time here, so the response's URIs are compared with the answer
    // itself.
    auto json = OrvantaPlatform::Value::fromJSON(body);
    check(json && json->getString("stat") == "ok", "a success says \"ok\"");
    const auto* image = json->get("Image");
    // `image` is tested first because the comparisons dereference it.
    check(image && image->getString("ImageUri") == response.imageUri() &&
              image->getString("AlbumImageUri") == response.albumImageUri(),
          "a success's URIs are the answer's");
  } else {
    // This branch takes each status other than success; cancelled is ruled out because no error
    // was passed in.
    check(response.status() != Status::cancelled, "only a transport error cancels");
    check(!response.albumImageUri() && !response.imageUri(), "a failure has no URI");
    check(response.error() != nullptr, "a failure has an error");
    // Other failures are not required to carry a code.
    if (response.status() == Status::terminalError)
      check(response.code().has_value(), "a terminal failure has the service's code");
  }

  // A transport error decides before the body.
  auto cancelled = OrvantaUploading::makeUploadResponse(
      body, OrvantaPlatform::makeError(OrvantaPlatform::Error::kURLErrorDomain,
                                       OrvantaPlatform::URLError::kCancelled));
  // The body is the same one as above, so even an input that counted as a success must now come
  // out as cancelled.
  check(cancelled.status() == Status::cancelled, "a cancelled transfer is cancelled");
  return 0;
}
