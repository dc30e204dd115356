#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvanta/foundation/core/FormatArgument.h"
#include "orvanta/foundation/networking/AsynchronousOperation.h"
#include "orvanta/foundation/networking/NetworkOperationBase.h"
#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/net/URL.h"
#include "orvanta/platform/net/URLSession.h"

namespace OrvantaNetworking {

// What the data and file downloads share: one transfer per run on a URL
// session of its own (default configuration), its outcome's error, its
// progress, and a cancel that stops the transfer, whose completion then
// finishes the operation with the session's cancellation error.
//
// The request's time-out is an idle time-out: the transfer fails with
// NSURLErrorDomain -1001 when nothing arrives for that long.
//
// Keep downloads in a shared_ptr (an operation queue does).
class DownloadOperation : public AsynchronousOperation, public NetworkOperationBase {
 public:
  static constexpr double kDefaultTimeoutInterval = 60;
  // The user-info entry of an answer's HTTP status in an unknownServerError.
  static constexpr const char* kHTTPStatusCodeKey = "HTTPStatusCode";

  OrvantaPlatform::ErrorPtr error() const;
  // The transfer's fraction completed; nothing before it exists.
  std::optional<double> progress() const;
  double timeoutInterval() const;
  void setTimeoutInterval(double seconds);

  void cancel() override;

 protected:
  using MakeTask = std::function<OrvantaPlatform::URLSessionTaskPtr(
      OrvantaPlatform::URLSession& session, OrvantaPlatform::URLRequest request)>;

  explicit DownloadOperation(AnyHashable info);

  // Makes the transfer for url with make(), stores it and starts it, unless
  // a cancel came first: then the transfer is cancelled at once.
  void startTransfer(const OrvantaPlatform::URL& url, const MakeTask& make);
  void setError(OrvantaPlatform::ErrorPtr error);
  // Stores the error, writes line to the log at error level and finishes.
  void fail(OrvantaPlatform::ErrorPtr error, OrvantaCore::StaticFormat line);

  // This operation, held weakly, for the transfer's completion.
  template <class Derived>
  std::weak_ptr<Derived> weakSelf() {
    if (auto self = weak_from_this().lock()) return std::static_pointer_cast<Derived>(self);
    return {};
  }

 private:
  mutable std::mutex m_;
  OrvantaPlatform::ErrorPtr error_;
  OrvantaPlatform::URLSessionTaskPtr task_;
  double timeoutInterval_ = kDefaultTimeoutInterval;
};

// NetworkError.unknownServerError for an answer whose status is not 2xx,
// with the status and the URL in its user info; null otherwise.
OrvantaPlatform::ErrorPtr httpStatusError(
    const std::shared_ptr<const OrvantaPlatform::HTTPURLResponse>& response);

}  // namespace OrvantaNetworking
