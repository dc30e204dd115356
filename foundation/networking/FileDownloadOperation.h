#pragma once

#include <string>

#include "orvanta/foundation/networking/DownloadOperation.h"

namespace OrvantaNetworking {

// Fetches a URL into a file at destination. The new file takes the
// destination's place in one step, so a failure leaves an existing file as it
// was; an answer whose status is not 2xx never reaches the destination and
// fails with NetworkError.unknownServerError ("Unable to download file"), as
// a failed transfer does with the session's error. A destination that cannot
// be written fails with the file-system error ("Unable to write destination
// file"). Made only by make(), in a shared_ptr: the transfer's completion
// finds it through it.
class FileDownloadOperation : public DownloadOperation {
 public:
  // The kind every file download reports (initially "FileDownloadOperation").
  static std::string typeIdentifier();
  static void setTypeIdentifier(std::string identifier);

  static std::shared_ptr<FileDownloadOperation> make(OrvantaPlatform::URL download,
                                                     OrvantaPlatform::URL onDiskDestination,
                                                     std::string identifier);

  const OrvantaPlatform::URL& download() const { return download_; }
  const OrvantaPlatform::URL& destination() const { return destination_; }
  // A file exists at the destination.
  bool success() const;

  std::string identifier() const override { return typeIdentifier(); }
  // Clears the error and deletes the destination file (a missing one is no
  // failure); the state and the counters stay.
  void prepareForRetry() override;
  void main() override;

 private:
  FileDownloadOperation(OrvantaPlatform::URL download, OrvantaPlatform::URL onDiskDestination,
                        std::string identifier);

  void downloaded(const std::optional<OrvantaPlatform::URL>& location,
                  const std::shared_ptr<const OrvantaPlatform::HTTPURLResponse>& response,
                  OrvantaPlatform::ErrorPtr error);

  const OrvantaPlatform::URL download_;
  const OrvantaPlatform::URL destination_;
};

}  // namespace OrvantaNetworking
