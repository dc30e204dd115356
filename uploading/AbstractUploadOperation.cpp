/*
 * Runs one upload as an asynchronous chain: main() looks up the destination, a subclass supplies
 * the content, upload() builds the request and starts the task, and handleUploadTaskCompletion()
 * turns the answer into the operation's result. Failures along the way go through fail(), so each
 * of them ends the operation with an error result. Cancelling can happen on another thread at any
 * step, so the steps check isCancelled() again, and the task and its progress observation are
 * swapped under m_ but cancelled or invalidated outside it.
 */
#include "orvanta/uploading/AbstractUploadOperation.h"

#include <utility>

#include "orvanta/foundation/core/Logger.h"
#include "orvanta/platform/net/URL.h"
#include "orvanta/uploading/UploadRequest.h"

namespace OrvantaUploading {

using OrvantaCore::UploadLogging;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Result;
using OrvantaPlatform::URLSessionTask;
using OrvantaPlatform::URLSessionTaskPtr;

// The code is the enum's position: terminalError gives 0, missingUploadDestination 1 and
// requestCreationFailure 2, so reordering the cases changes the codes that are reported. A null
// wrapped error simply leaves the new error without an underlying one.
ErrorPtr makeOperationError(AbstractUploadOperation::OperationError error, ErrorPtr wrapped) {
  using T = OrvantaPlatform::ErrorTraits<AbstractUploadOperation::OperationError>;
  return OrvantaPlatform::makeError(std::string(T::domain()), T::code(error), std::nullopt,
                                    std::nullopt, {}, std::move(wrapped));
}

AbstractUploadOperation::AbstractUploadOperation(
    std::shared_ptr<UploadDestinationProvider> destinationProvider, std::string destinationFilename,
    OrvantaPlatform::URLSessionPtr queueOn, OrvantaNetworking::AnyHashable operationIdentifier,
    OrvantaNetworking::RunnableConditions allowedConditions)
    : NetworkOperationBase(std::move(operationIdentifier), std::move(allowedConditions)),
      destinationProvider_(std::move(destinationProvider)),
      destinationFilename_(std::move(destinationFilename)),
      urlSession_(std::move(queueOn)) {}

// No lock is taken: once the last owner is gone, the progress callback can no longer lock its weak
// pointer, and nobody else can reach the field.
AbstractUploadOperation::~AbstractUploadOperation() {
  if (progressObservation_) progressObservation_->invalidate();
}

// The old task is given up before the state goes back to ready, so the next run does not start
// with a running task still in sessionUploadTask_. A task that had already completed stays in the
// field until upload() stores a new one.
void AbstractUploadOperation::prepareForRetry() {
  progress_ = 0;
  resetRetryCounters();
  clearResult();
  setState(OperationState::finished);
  cancelUploadTask();
  setState(OperationState::ready);
}

void AbstractUploadOperation::fail(ErrorPtr error) {
  finishWithResult(Result<UploadResponse>(std::move(error)));
}

// The destination is asked for on each run and not at construction, so a retry gets a fresh
// lookup. A null provider is treated like a provider that has no destination.
void AbstractUploadOperation::main() {
  auto destination =
      destinationProvider_ ? destinationProvider_->uploadDestination() : std::nullopt;
  if (!destination) {
    OrvantaCore::log().error(UploadLogging::uploadOperation, "Missing upload destination.");
    fail(makeOperationError(OperationError::missingUploadDestination));
    return;
  }
  // The content may arrive after main() has returned, so the handler holds its own copy of the
  // destination and only a weak reference to the operation.
  auto weak = weakSelf<AbstractUploadOperation>();
  prepareUploadContent([weak, destination = *destination](Result<UploadContentType> content) {
    auto self = weak.lock();
    // Nothing is finished here on a cancel, because cancel() itself finishes an executing
    // operation.
    if (!self || self->isCancelled()) return;
    // A content error is passed on as it is, without an OperationError around it.
    if (!content) {
      self->fail(content.error());
      return;
    }
    self->upload(*content, destination, self->destinationFilename_);
  });
}

void AbstractUploadOperation::upload(const UploadContentType& content,
                                     const UploadDestination& destination,
                                     const std::string& filename) {
  OrvantaCore::log().debug(UploadLogging::uploadOperation, "Running upload operation...");
  auto request = createUploadRequest(destination, filename);
  if (!request) {
    fail(makeOperationError(OperationError::requestCreationFailure, request.error()));
    return;
  }
  URLSessionTaskPtr task = creatUploadTask(std::move(request).value(), content);
  if (!task) {
    // The session has been invalidated and makes no more tasks.
    fail(makeUploadError(UploadError::network,
                         OrvantaPlatform::makeError(OrvantaPlatform::Error::kURLErrorDomain,
                                                    OrvantaPlatform::URLError::kUnknown)));
    return;
  }
  bool cancelled = false;
  {
    // cancel() calls the base cancel before it takes this lock in cancelUploadTask(). Either the
    // flag is already visible here, or the task is stored first and cancelUploadTask() finds it.
    // Checking and storing under separate holds would leave a gap in which a cancelled upload
    // still starts.
    std::lock_guard lock(m_);
    // A cancel that came before the task was stored did not see it.
    cancelled = isCancelled();
    if (!cancelled) sessionUploadTask_ = task;
  }
  if (cancelled) {
    task->cancel();
    return;
  }
  // Observation is set up before resume(), so that the first bytes sent are already reported.
  startProgressObservation(task);
  task->resume();
}

// Both branches only choose the log line; the failed result is returned unchanged and upload()
// wraps its error in requestCreationFailure.
Result<OrvantaPlatform::URLRequest> AbstractUploadOperation::createUploadRequest(
    const UploadDestination& destination, const std::string& filename) {
  auto request = TQAPI::uploadRequest(destination, filename);
  if (request) return request;
  if (OrvantaPlatform::isError(request.error(), TQAPI::UploadError::invalidDestinationFilename)) {
    OrvantaCore::log().error(UploadLogging::uploadOperation,
                             "Invalid destination filename for upload: %@", filename);
  } else {
    OrvantaCore::log().error(UploadLogging::uploadOperation, "Failed to create upload request: %@",
                             request.error());
  }
  return request;
}

// Unlike the weak callbacks elsewhere, this one needs a shared owner: shared_from_this() throws
// std::bad_weak_ptr when the operation is not held by a shared_ptr.
URLSessionTaskPtr AbstractUploadOperation::creatUploadTask(OrvantaPlatform::URLRequest request,
                                                           const UploadContentType& content) {
  // The task's handler keeps the operation alive until the task has ended.
  auto self = std::static_pointer_cast<AbstractUploadOperation>(shared_from_this());
  auto completion = [self](const std::optional<OrvantaPlatform::Data>& data,
                           std::shared_ptr<const OrvantaPlatform::HTTPURLResponse>,
                           ErrorPtr error) { self->handleUploadTaskCompletion(data, error); };
  if (const auto* bytes = std::get_if<OrvantaPlatform::Data>(&content)) {
    return urlSession_->uploadTask(std::move(request), *bytes, std::move(completion));
  }
  const auto& file = std::get<std::filesystem::path>(content);
  return urlSession_->uploadTask(std::move(request), OrvantaPlatform::URL::fileURL(file.string()),
                                 std::move(completion));
}

// The callback is weak, since the operation owns the observation and a strong capture would keep
// both alive. An observation left from an earlier run is swapped out under the lock and
// invalidated after it.
void AbstractUploadOperation::startProgressObservation(const URLSessionTaskPtr& task) {
  auto weak = weakSelf<AbstractUploadOperation>();
  auto observation = task->observeProgress([weak](double fractionCompleted) {
    auto self = weak.lock();
    if (!self) return;
    self->willChangeValue(kProgressKey);
    self->progress_ = fractionCompleted;
    self->didChangeValue(kProgressKey);
  });
  std::unique_ptr<OrvantaPlatform::ProgressObservation> replaced;
  {
    std::lock_guard lock(m_);
    replaced = std::exchange(progressObservation_, std::move(observation));
  }
  if (replaced) replaced->invalidate();
}

void AbstractUploadOperation::cancelProgressObservation() {
  std::unique_ptr<OrvantaPlatform::ProgressObservation> observation;
  {
    std::lock_guard lock(m_);
    observation = std::move(progressObservation_);
  }
  if (observation) observation->invalidate();
}

// The observation goes first because its callback writes the same progress_ that gets its final
// value below. The content cleanup comes before the cancel check, so a cancelled upload also
// releases what it prepared.
void AbstractUploadOperation::handleUploadTaskCompletion(
    const std::optional<OrvantaPlatform::Data>& data, const ErrorPtr& error) {
  cancelProgressObservation();
  cleanupUploadContent();
  if (isCancelled()) return;

  UploadResponse response = makeUploadResponse(data, error);
  if (response.status() == UploadResponse::Status::success) {
    progress_ = 1.0;
    finishWithResult(Result<UploadResponse>(std::move(response)));
    return;
  }
  progress_ = 0;
  // Three cases: an answer without an error becomes UploadError::unknown, a terminal one is
  // wrapped in OperationError::terminalError, and any other error is passed on unwrapped.
  ErrorPtr failure = response.error();
  if (!failure) {
    failure = makeUploadError(UploadError::unknown);
  } else if (response.status() == UploadResponse::Status::terminalError) {
    failure = makeOperationError(OperationError::terminalError, failure);
  }
  fail(std::move(failure));
}

void AbstractUploadOperation::cancelUploadTask() {
  cancelProgressObservation();
  URLSessionTaskPtr task;
  {
    // The task is only moved out under the lock and cancelled after it. m_ is not recursive, so a
    // completion handler that ran during cancel() would block on it in
    // cancelProgressObservation().
    std::lock_guard lock(m_);
    if (sessionUploadTask_) {
      auto state = sessionUploadTask_->state();
      if (state == URLSessionTask::State::Running || state == URLSessionTask::State::Suspended) {
        task = std::move(sessionUploadTask_);
      }
    }
  }
  if (task) task->cancel();
}

// The base call comes first so that upload() and the completion handler can see the cancel before
// the task is touched. An operation that is not executing is not finished here.
void AbstractUploadOperation::cancel() {
  ResultOperation::cancel();
  cancelUploadTask();
  if (state() == OperationState::executing) finish();
}

}  // namespace OrvantaUploading

// An empty UserMessage and nullopt are different answers: the first is given when a wrapped error
// is there to speak, the second when this type has nothing to say, which includes a terminalError
// or requestCreationFailure that wraps nothing.
std::optional<OrvantaPlatform::UserMessage> OrvantaPlatform::ErrorTraits<
    OrvantaUploading::AbstractUploadOperation::OperationError>::userMessage(const Error& error) {
  using E = OrvantaUploading::AbstractUploadOperation::OperationError;
  if (isError(error, E::missingUploadDestination)) {
    return UserMessage{"the upload's destination could not be created or found"};
  }
  // The wrapped error says it better.
  if ((isError(error, E::terminalError) || isError(error, E::requestCreationFailure)) &&
      error.underlying)
    return UserMessage{};
  return std::nullopt;
}
