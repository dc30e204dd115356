#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvanta/foundation/networking/NetworkOperationBase.h"
#include "orvanta/foundation/networking/ResultOperation.h"
#include "orvanta/foundation/networking/RunnableConditions.h"
#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/net/URLRequest.h"
#include "orvanta/platform/net/URLSession.h"
#include "orvanta/uploading/UploadDestination.h"
#include "orvanta/uploading/UploadResponse.h"

namespace OrvantaUploading {

// What an upload sends: bytes (index 0) or a file streamed from disk (index 1).
using UploadContentType = std::variant<OrvantaPlatform::Data, std::filesystem::path>;

// The upload of one item on a URL session: finds the destination when it
// runs, builds the signed upload request, runs one upload task, mirrors the
// task's progress under the key "progress" and turns the answer into an
// UploadResponse. `result` is empty until there is an outcome, and stays
// empty when the operation is cancelled; the first outcome wins, so a
// completion that arrives after a cancel changes nothing.
//
// Keep operations in a shared_ptr (an operation queue does).
class AbstractUploadOperation : public OrvantaNetworking::ResultOperation<UploadResponse>,
                                public OrvantaNetworking::NetworkOperationBase {
 public:
  static constexpr const char* kIdentifier = "AbstractUploadOperation";
  static constexpr const char* kProgressKey = "progress";

  enum class OperationError { terminalError, missingUploadDestination, requestCreationFailure };

  using ContentHandler = std::function<void(OrvantaPlatform::Result<UploadContentType>)>;

  ~AbstractUploadOperation() override;

  // Fraction sent, from 0 to 1.
  double progress() const { return progress_; }
  const std::string& destinationFilename() const { return destinationFilename_; }
  const OrvantaPlatform::URLSessionPtr& urlSession() const { return urlSession_; }

  std::string identifier() const override { return kIdentifier; }
  // Back to ready with no result, no progress and no task.
  void prepareForRetry() override;

  void main() override;
  void cancel() override;

 protected:
  AbstractUploadOperation(std::shared_ptr<UploadDestinationProvider> destinationProvider,
                          std::string destinationFilename, OrvantaPlatform::URLSessionPtr queueOn,
                          OrvantaNetworking::AnyHashable operationIdentifier,
                          OrvantaNetworking::RunnableConditions allowedConditions);

  // Delivers the content, or an error, to then exactly once (or not at all
  // when the operation was cancelled meanwhile).
  virtual void prepareUploadContent(ContentHandler then) = 0;
  // The task has ended; runs before its outcome is looked at.
  virtual void cleanupUploadContent() {}

  // The signed upload request, or why it cannot be made (the operation then
  // fails with requestCreationFailure around that error).
  virtual OrvantaPlatform::Result<OrvantaPlatform::URLRequest> createUploadRequest(
      const UploadDestination& destination, const std::string& filename);
  virtual OrvantaPlatform::URLSessionTaskPtr creatUploadTask(OrvantaPlatform::URLRequest request,
                                                             const UploadContentType& content);
  // Cancels a running or suspended task and forgets it; a task that is
  // cancelling or completed stays.
  void cancelUploadTask();

  // This operation, held weakly; empty when it is not owned by a shared_ptr.
  template <class Derived>
  std::weak_ptr<Derived> weakSelf() {
    if (auto self = weak_from_this().lock()) return std::static_pointer_cast<Derived>(self);
    return {};
  }

 private:
  void upload(const UploadContentType& content, const UploadDestination& destination,
              const std::string& filename);
  void startProgressObservation(const OrvantaPlatform::URLSessionTaskPtr& task);
  void cancelProgressObservation();
  void handleUploadTaskCompletion(const std::optional<OrvantaPlatform::Data>& data,
                                  const OrvantaPlatform::ErrorPtr& error);
  void fail(OrvantaPlatform::ErrorPtr error);

  const std::shared_ptr<UploadDestinationProvider> destinationProvider_;
  const std::string destinationFilename_;
  const OrvantaPlatform::URLSessionPtr urlSession_;
  std::atomic<double> progress_{0};

  // Guards the task and the observation, which main(), cancel() and the
  // task's completion touch from different threads.
  mutable std::mutex m_;
  OrvantaPlatform::URLSessionTaskPtr sessionUploadTask_;
  std::unique_ptr<OrvantaPlatform::ProgressObservation> progressObservation_;
};

// The error of a case; terminalError wraps the answer's error as the
// underlying error.
OrvantaPlatform::ErrorPtr makeOperationError(AbstractUploadOperation::OperationError error,
                                             OrvantaPlatform::ErrorPtr wrapped = nullptr);

}  // namespace OrvantaUploading

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaUploading::AbstractUploadOperation::OperationError> {
  static constexpr std::string_view domain() {
    return "OrvantaUploading.AbstractUploadOperation.OperationError";
  }
  static long code(OrvantaUploading::AbstractUploadOperation::OperationError e) {
    return static_cast<long>(e);
  }
  static std::optional<std::string> description(
      OrvantaUploading::AbstractUploadOperation::OperationError) {
    return {};
  }
  // A missing destination in words; a terminal error leaves the words to
  // the answer's error it wraps.
  static std::optional<UserMessage> userMessage(const Error& error);
};
