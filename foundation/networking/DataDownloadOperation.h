#pragma once

#include <optional>
#include <string>

#include "orvanta/foundation/networking/DownloadOperation.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaNetworking {

// Fetches a URL into memory. An answer whose status is not 2xx keeps its
// bytes in data() but fails with NetworkError.unknownServerError (the
// status under kHTTPStatusCodeKey); a transfer without data fails with the
// session's error. Each failure logs "Unable to download data". Made only by
// make(), in a shared_ptr: the transfer's completion finds it through it.
class DataDownloadOperation : public DownloadOperation {
 public:
  // The kind every data download reports (initially "DataDownloadOperation").
  static std::string typeIdentifier();
  static void setTypeIdentifier(std::string identifier);

  static std::shared_ptr<DataDownloadOperation> make(OrvantaPlatform::URL url,
                                                     std::string identifier);

  const OrvantaPlatform::URL& url() const { return url_; }
  std::optional<OrvantaPlatform::Data> data() const;

  std::string identifier() const override { return typeIdentifier(); }
  // Clears data and error; the state and the counters stay.
  void prepareForRetry() override;
  void main() override;

 private:
  DataDownloadOperation(OrvantaPlatform::URL url, std::string identifier);

  const OrvantaPlatform::URL url_;
  mutable std::mutex m_;
  std::optional<OrvantaPlatform::Data> data_;
};

}  // namespace OrvantaNetworking
