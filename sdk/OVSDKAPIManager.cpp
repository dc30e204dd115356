/*
 * Runs a single API request, or a chain of them, over a session manager and reports the outcome to
 * a final handler. performRequest builds a task and sends it; the session's answer enters
 * sessionResponseHandler, which either sends the chain's next link or ends in finish. A send that
 * fails reaches the same finish through fail. The task's mutex guards its changing fields and is
 * released before handlers, callbacks or the session are called, so those may call back into the
 * task.
 */
#include "orvanta/sdk/OVSDKAPIManager.h"

#include <utility>

#include "orvanta/sdk/DataExtensions.h"
#include "orvanta/sdk/StringExtensions.h"

namespace OrvantaSDK {

using OrvantaPlatform::Data;
using OrvantaPlatform::ErrorPtr;

namespace {

constexpr const char* kInvalidRequest =
    "Invalid OVSDKAPIRequest - could not add to OVSDKAPIManager";
constexpr const char* kInvalidChain =
    "Invalid OVSDKAPIRequestChain - could not add to OVSDKAPIManager";

ErrorPtr runnerError(const char* message) {
  return OrvantaPlatform::makeError(OVSDKAPIManager::kErrorDomain, 0, std::nullopt, std::nullopt,
                                    {{OVSDKAPIManager::kErrorMessageKey, message}});
}

std::optional<std::string> utf8Text(const Data& data) {
  std::string text(data.begin(), data.end());
  // Bytes that are not valid UTF-8 give no text at all rather than a damaged string.
  if (!isValidUTF8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::shared_ptr<OVSDKAPIManager> OVSDKAPIManager::instance() {
  // Never released: answers may still arrive while the process ends.
  static const auto* shared = new std::shared_ptr<OVSDKAPIManager>([] {
    auto configuration = OrvantaPlatform::URLSessionConfiguration::defaultConfiguration();
    configuration.httpMaximumConnectionsPerHost = 10;
    return make(OVSDKSessionManager::make(configuration, true));
  }());
  return *shared;
}

std::shared_ptr<OVSDKAPIManager> OVSDKAPIManager::make(
    std::shared_ptr<OVSDKSessionManager> sessionManager) {
  // The manager has to be owned by a shared_ptr, since performRequest calls shared_from_this.
  return std::shared_ptr<OVSDKAPIManager>(new OVSDKAPIManager(std::move(sessionManager)));
}

OVSDKAPIManager::OVSDKAPIManager(std::shared_ptr<OVSDKSessionManager> sessionManager)
    : sessionManager_(std::move(sessionManager)) {}

OVSDKAPITaskPtr OVSDKAPIManager::performRequest(OVSDKAPIRequestPtr request,
                                                OVSDKAPIResponseHandler responseHandler) {
  OVSDKAPITaskPtr task(new OVSDKAPITask(shared_from_this(), std::move(responseHandler), nullptr,
                                        std::move(request)));
  // fail calls the handler before performRequest returns, so a handler can run before the caller
  // holds the task.
  if (!task->send()) task->fail(kInvalidRequest);
  return task;
}

OVSDKAPITaskPtr OVSDKAPIManager::performRequest(OVSDKAPIRequestChainPtr chain,
                                                OVSDKAPIResponseHandler responseHandler) {
  // Read before the chain is moved below; the order in which constructor arguments are evaluated
  // is not fixed.
  auto link = chain ? chain->currentRequest() : nullptr;
  OVSDKAPITaskPtr task(new OVSDKAPITask(shared_from_this(), std::move(responseHandler),
                                        std::move(chain), link ? link->request : nullptr));
  if (!task->send()) task->fail(kInvalidChain);
  return task;
}

OVSDKAPITask::OVSDKAPITask(std::shared_ptr<OVSDKAPIManager> manager,
                           OVSDKAPIResponseHandler handler, OVSDKAPIRequestChainPtr chain,
                           OVSDKAPIRequestPtr request)
    : manager_(std::move(manager)),
      requestChain_(std::move(chain)),
      finalResponseHandler_(std::move(handler)),
      currentAPIRequest_(std::move(request)) {}

OVSDKAPIRequestPtr OVSDKAPITask::currentAPIRequest() const {
  std::lock_guard lock(mutex_);
  return currentAPIRequest_;
}

OVSessionTaskPtr OVSDKAPITask::currentSessionTask() const {
  std::lock_guard lock(mutex_);
  return currentSessionTask_;
}

void OVSDKAPITask::cancel() {
  OVSessionTaskPtr running;
  {
    std::lock_guard lock(mutex_);
    // The flag covers a cancel that comes before send has stored its session task: running is then
    // null, and send sees the flag and cancels the new task itself.
    cancelled_ = true;
    running = currentSessionTask_;
  }
  if (running) running->cancel();
}

bool OVSDKAPITask::send() {
  const auto request = currentAPIRequest();
  auto urlRequest = request ? request->urlRequest() : std::nullopt;
  if (!urlRequest) return false;
  std::uint64_t number;
  {
    std::lock_guard lock(mutex_);
    // Numbers this send. If link 1 goes out as number 1 and its answer sends link 2 as number 2
    // before this call resumes, 1 no longer equals sends_, and the older session task does not
    // replace the newer one.
    number = ++sends_;
  }
  // The handler keeps the task alive until its session task has answered.
  auto sessionTask = manager_->sessionManager_->request(
      std::move(*urlRequest), std::nullopt,
      [self = shared_from_this()](const OVSDKSessionResponse& record) {
        self->sessionResponseHandler(record);
      });
  if (!sessionTask) return false;
  bool cancelNow = false;
  {
    std::lock_guard lock(mutex_);
    // An answer that came back before this point may have sent a later link.
    if (number == sends_) currentSessionTask_ = sessionTask;
    cancelNow = cancelled_;
  }
  if (cancelNow) sessionTask->cancel();
  return true;
}

void OVSDKAPITask::sessionResponseHandler(const OVSDKSessionResponse& record) {
  const auto request = currentAPIRequest();
  const bool success = record.error == nullptr;
  // No answer at all (a transport failure before any response) has no data.
  std::optional<Data> data;
  // A response with an empty body gives present but empty data, which stays distinct from no
  // answer.
  if (record.urlResponse || !record.responseData.empty()) data = record.responseData;
  std::optional<OrvantaPlatform::Map> json;
  std::optional<std::string> text;
  const auto options = request ? request->responseOptions() : OVSDKAPIRequestResponseOptions::None;
  if (data) {
    // A form that cannot be decoded stays empty and does not turn success into failure.
    if (options.contains(OVSDKAPIRequestResponseOptions::JSON)) json = toJSON(*data);
    if (options.contains(OVSDKAPIRequestResponseOptions::UTF8)) text = utf8Text(*data);
  }

  if (requestChain_) {
    const auto link = requestChain_->currentRequest();
    // A link without a callback ends the chain, since only a callback's additions lead to another
    // send.
    if (link && link->callback) {
      // Growth of the chain is the sign to go on: with 1 link before and 2 after the callback the
      // next one is sent, while an unchanged count falls through to the final handler.
      const std::size_t before = requestChain_->count();
      link->callback(success, data, json, text, record.urlResponse, record.error);
      const auto next = requestChain_->currentRequest();
      if (next && requestChain_->count() > before) {
        bool cancelled;
        {
          std::lock_guard lock(mutex_);
          cancelled = cancelled_;
          // Set before send, which reads the request from this field. The cancel flag is read
          // under the same lock, so a cancel made inside the callback stops the next link.
          if (!cancelled) currentAPIRequest_ = next->request;
        }
        if (!cancelled) {
          if (!send()) fail(kInvalidChain);
          return;
        }
      }
    }
    // The last link has answered: the final handler gets both forms.
    if (data) {
      if (!json) json = toJSON(*data);
      if (!text) text = utf8Text(*data);
    }
  }

  ErrorPtr error = record.error;
  bool ok = success;
  {
    std::lock_guard lock(mutex_);
    // A cancelled chain ends as cancelled even if its last link succeeded: a null error becomes
    // kCancelled and ok turns false. An error that already is kCancelled is kept with its details.
    // A single request passes on what the session reported.
    if (cancelled_ && requestChain_ &&
        !(error && error->domain == OrvantaPlatform::Error::kURLErrorDomain &&
          error->code == OrvantaPlatform::URLError::kCancelled)) {
      error = OrvantaPlatform::makeError(OrvantaPlatform::Error::kURLErrorDomain,
                                         OrvantaPlatform::URLError::kCancelled, "cancelled");
      ok = false;
    }
  }
  finish(ok, data, json, text, record.urlResponse, error);
}

void OVSDKAPITask::finish(bool success, const std::optional<Data>& data,
                          const std::optional<OrvantaPlatform::Map>& json,
                          const std::optional<std::string>& text,
                          const std::shared_ptr<const OrvantaPlatform::HTTPURLResponse>& response,
                          const ErrorPtr& error) {
  OVSDKAPIResponseHandler handler;
  {
    std::lock_guard lock(mutex_);
    // The handler is moved out and cleared under the lock, so a second finish would find none to
    // call. Clearing it also drops whatever it captured once this call ends.
    handler = std::move(finalResponseHandler_);
    finalResponseHandler_ = nullptr;
    currentSessionTask_ = nullptr;
  }
  if (handler) handler(success, data, json, text, response, error);
}

void OVSDKAPITask::fail(const char* message) {
  finish(false, std::nullopt, std::nullopt, std::nullopt, nullptr, runnerError(message));
}

}  // namespace OrvantaSDK
