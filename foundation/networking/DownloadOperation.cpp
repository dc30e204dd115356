#include "orvanta/foundation/networking/DownloadOperation.h"

#include <utility>

#include "orvanta/foundation/core/Logger.h"
#include "orvanta/foundation/networking/NetworkError.h"
#include "orvanta/foundation/networking/RunnableConditions.h"

namespace OrvantaNetworking {

using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::URLSession;
using OrvantaPlatform::URLSessionConfiguration;

DownloadOperation::DownloadOperation(AnyHashable info)
    : NetworkOperationBase(std::move(info), RunnableConditions::alwaysRun()) {}

ErrorPtr DownloadOperation::error() const {
  std::lock_guard lock(m_);
  return error_;
}

void DownloadOperation::setError(ErrorPtr error) {
  std::lock_guard lock(m_);
  error_ = std::move(error);
}

std::optional<double> DownloadOperation::progress() const {
  std::lock_guard lock(m_);
  if (!task_) return std::nullopt;
  return task_->fractionCompleted();
}

double DownloadOperation::timeoutInterval() const {
  std::lock_guard lock(m_);
  return timeoutInterval_;
}

void DownloadOperation::setTimeoutInterval(double seconds) {
  std::lock_guard lock(m_);
  timeoutInterval_ = seconds;
}

void DownloadOperation::cancel() {
  // Marked first, so that a transfer stored after this look at task_ sees
  // the mark (startTransfer checks it after storing).
  AsynchronousOperation::cancel();
  // Copied under the lock and cancelled outside it, so a completion triggered by the cancel can
  // take the same lock, as setError does.
  OrvantaPlatform::URLSessionTaskPtr task;
  {
    std::lock_guard lock(m_);
    task = task_;
  }
  if (task) task->cancel();
}

void DownloadOperation::startTransfer(const OrvantaPlatform::URL& url, const MakeTask& make) {
  auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration());
  auto task = make(
      *session,
      OrvantaPlatform::URLRequest(
          url, OrvantaPlatform::URLRequestCachePolicy::UseProtocolCachePolicy, timeoutInterval()));
  // The session goes once its one transfer has ended.
  session->finishTasksAndInvalidate();
  if (!task) {
    fail(OrvantaPlatform::toError(NetworkError::invalidParameter), "Unable to start the download");
    return;
  }
  {
    std::lock_guard lock(m_);
    task_ = task;
  }
  // Checked after the task is stored. A cancel before the store is caught here by its mark; a
  // cancel after it finds task_ and stops the transfer itself.
  if (isCancelled())
    task->cancel();
  else
    task->resume();
}

void DownloadOperation::fail(ErrorPtr error, OrvantaCore::StaticFormat line) {
  // The error is stored before finish() announces the end, so observers of the finished state can
  // read it.
  setError(std::move(error));
  OrvantaCore::log().error(OrvantaCore::NetworkLogging::networkManager, line);
  finish();
}

ErrorPtr httpStatusError(const std::shared_ptr<const OrvantaPlatform::HTTPURLResponse>& response) {
  // Accepts 200 to 299; 199, 304 and 404 give an error. A missing response gives null as well, so
  // callers must handle transfer errors separately.
  if (!response || (response->statusCode() >= 200 && response->statusCode() < 300)) return nullptr;
  using Traits = OrvantaPlatform::ErrorTraits<NetworkError>;
  return OrvantaPlatform::makeError(
      std::string(Traits::domain()), Traits::code(NetworkError::unknownServerError),
      Traits::description(NetworkError::unknownServerError), {},
      {{DownloadOperation::kHTTPStatusCodeKey, std::to_string(response->statusCode())},
       {"NSErrorFailingURLStringKey", response->url().absoluteString()}});
}

}  // namespace OrvantaNetworking
