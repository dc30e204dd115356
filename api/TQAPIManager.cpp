/*
 * Queues API requests, runs a limited number at a time and delivers their answers. The waiting and
 * active lists and the paused flag belong to the serial request queue, and other threads reach
 * them by dispatching onto it. A request goes from makeRequest through enqueueRequest and
 * startNextRequest to the session, and its answer returns through handleSessionResponse to the
 * request's handlers. Handlers run on a separate serial response queue, so a slow one delays other
 * answers but not the starting of requests. Equal requests share one call.
 */
#include "orvanta/api/TQAPIManager.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>

#include "orvanta/platform/system/NotificationCenter.h"
#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaAPI {

using OrvantaPlatform::DispatchQueue;
using OrvantaSDK::OVSDKSessionResponse;

namespace {

// Carries just an error, with neither an HTTP response nor data, for requests that end without an
// answer from the session.
TQAPIResponsePtr errorResponse(TQAPIErrorType type) {
  return std::make_shared<const TQAPIResponse>(nullptr, std::nullopt, makeTQError(type));
}

}  // namespace

// Limits connections per host inside the session; startNextRequest applies
// maximumConcurrentRequests separately.
OrvantaPlatform::URLSessionConfiguration TQAPIManager::defaultSessionConfiguration() {
  auto configuration = OrvantaPlatform::URLSessionConfiguration::defaultConfiguration();
  configuration.httpMaximumConnectionsPerHost = 10;
  return configuration;
}

std::shared_ptr<TQAPIManager> TQAPIManager::instance() {
  // Never released: completions may still run while the process ends.
  static const auto* shared = new std::shared_ptr<TQAPIManager>(make());
  return *shared;
}

std::shared_ptr<TQAPIManagerProtocol> TQAPIManager::orShared(
    std::shared_ptr<TQAPIManagerProtocol> manager) {
  if (manager) return manager;
  return instance();
}

std::shared_ptr<TQAPIManager> TQAPIManager::make() {
  return make(Configuration());
}

std::shared_ptr<TQAPIManager> TQAPIManager::make(Configuration configuration) {
  // The methods below use shared_from_this, so a manager has to be owned by a shared_ptr before it
  // takes requests.
  std::shared_ptr<TQAPIManager> manager(new TQAPIManager(std::move(configuration)));
  manager->setUp();
  return manager;
}

TQAPIManager::TQAPIManager(Configuration configuration)
    : configuration_(std::move(configuration)),
      sessionsCancelQueue_(DispatchQueue::makeConcurrent("sessionsCancelQueue")),
      requestDispatch_(DispatchQueue::makeSerial("apiRequestDispatchSerialQueue")),
      responseDispatch_(DispatchQueue::makeSerial("apiResponseDispatchSerialQueue")) {}

void TQAPIManager::setUp() {
  sessionManager_ =
      OrvantaSDK::OVSDKSessionManager::make(configuration_.sessionConfiguration, false);
}

TQAPIManager::~TQAPIManager() = default;

void TQAPIManager::makeRequest(TQAPIRequestPtr request, bool prioritize, Completion completion) {
  if (!request) {
    // With no request object to hold the handler, the completion is called directly, yet still on
    // the response queue and never inside makeRequest.
    responseDispatch_->async([completion = std::move(completion)] {
      if (completion) completion(errorResponse(TQAPIErrorType::nilRequest));
    });
    return;
  }
  // Built here only to test it; the one sent is built when the request starts.
  if (!request->urlRequest()) {
    // The handler has to be added before handleResponse, which is what answers it.
    responseDispatch_->async([request, completion = std::move(completion)]() mutable {
      request->addCompletionHandler(std::move(completion));
      request->handleResponse(errorResponse(TQAPIErrorType::invalidFormedRequest));
    });
    return;
  }
  request->setManager(shared_from_this());
  // Capturing self keeps the manager alive until the block has run.
  requestDispatch_->async(
      [self = shared_from_this(), request, completion = std::move(completion),
       prioritize]() mutable { self->enqueueRequest(request, std::move(completion), prioritize); });
}

// Compares the requests themselves, not their pointers, so an equal request made separately is
// found. Call it on the request queue; the iterator is valid until the list changes.
std::vector<TQAPIManager::ActiveEntry>::iterator TQAPIManager::findActive(
    const TQAPIRequest& request) {
  return std::find_if(activeRequests_.begin(), activeRequests_.end(),
                      [&](const ActiveEntry& e) { return *e.second == request; });
}

std::deque<TQAPIRequestPtr>::iterator TQAPIManager::findQueued(const TQAPIRequest& request) {
  return std::find_if(queuedRequests_.begin(), queuedRequests_.end(),
                      [&](const TQAPIRequestPtr& r) { return *r == request; });
}

// Looks among the active requests first, then the waiting ones, and adds the request as new if
// neither holds an equal one. A joined caller's own request object is not sent; its completion is
// attached to the listed one.
void TQAPIManager::enqueueRequest(const TQAPIRequestPtr& request, Completion completion,
                                  bool prioritize) {
  if (auto running = findActive(*request); running != activeRequests_.end()) {
    running->second->addCompletionHandler(std::move(completion));
    return;
  }
  if (auto waiting = findQueued(*request); waiting != queuedRequests_.end()) {
    // Copied out because erasing invalidates the iterator while the request still has to be pushed
    // to the front.
    TQAPIRequestPtr joined = *waiting;
    joined->addCompletionHandler(std::move(completion));
    if (!prioritize || waiting == queuedRequests_.begin()) return;
    queuedRequests_.erase(waiting);
    // With A, B, C waiting, a prioritised request equal to C gives C, A, B.
    queuedRequests_.push_front(std::move(joined));
    startNextRequest();
    return;
  }
  // Added before the request is listed, since startNextRequest may send it straight away.
  request->addCompletionHandler(std::move(completion));
  if (prioritize) {
    // Of two prioritised requests that both wait, the later one goes first.
    queuedRequests_.push_front(request);
  } else {
    queuedRequests_.push_back(request);
  }
  startNextRequest();
}

// Starts at most one request per call and must run on the request queue. It does nothing while
// paused, at the limit or with nothing waiting.
void TQAPIManager::startNextRequest() {
  if (paused_) return;
  // Without the clamp a negative maximum would convert to a huge unsigned number and lift the
  // limit. A maximum of 0 starts nothing.
  if (activeRequests_.size() >=
      static_cast<std::size_t>(std::max(0, configuration_.maximumConcurrentRequests))) {
    return;
  }
  if (queuedRequests_.empty()) return;

  TQAPIRequestPtr request = queuedRequests_.front();
  queuedRequests_.pop_front();

  auto urlRequest = request->urlRequest();
  // The request has already left the waiting list, so it is answered with an error here and not
  // retried.
  if (!urlRequest) return answerAsync(request, TQAPIErrorType::invalidFormedRequest);

  // Weak, so the session's callback does not keep the manager alive; once the manager is gone, a
  // late answer is dropped. The callback touches no list itself but moves to the request queue
  // first.
  std::weak_ptr<TQAPIManager> weak = weak_from_this();
  auto task = sessionManager_->request(
      std::move(*urlRequest), request->UID(), [weak](const OVSDKSessionResponse& response) {
        if (auto self = weak.lock()) {
          self->requestDispatch_->async(
              [self, response] { self->handleSessionResponse(response); });
        }
      });
  if (!task) return answerAsync(request, TQAPIErrorType::sessionTaskFailure);

  // The task is stored on the request so that cancelRequest can reach it, and listed beside it so
  // that handleSessionResponse can match the answer. Both happen before the start.
  request->setActiveSessionTask(task);
  activeRequests_.emplace_back(task, request);
  task->start();
}

void TQAPIManager::handleSessionResponse(const OVSDKSessionResponse& response) {
  // The notification comes on top of the normal answer: the request's handlers still receive the
  // 402 response below.
  if (response.urlResponse && response.urlResponse->statusCode() == 402) {
    OrvantaPlatform::NotificationCenter::defaultCenter().post(
        APIUserAccountSuspended,
        std::static_pointer_cast<const void>(makeTQError(TQAPIErrorType::billingError)));
  }

  auto running =
      std::find_if(activeRequests_.begin(), activeRequests_.end(),
                   [&](const ActiveEntry& e) { return e.first == response.sessionTask; });
  if (running != activeRequests_.end()) {
    TQAPIRequestPtr request = running->second;
    // The block holds its own reference to the request, since the entry is erased next. The slot
    // is free again as soon as the entry is gone, without waiting for the handlers.
    responseDispatch_->async([response, request] { deliverResponse(response, request); });
    activeRequests_.erase(running);
    startNextRequest();
    return;
  }

  // With no active entry for the task, its description is compared with the UIDs of the waiting
  // requests; a match is answered and taken off the list, so it is not sent later.
  const auto description =
      response.sessionTask ? response.sessionTask->taskDescription() : std::nullopt;
  if (description) {
    auto waiting = std::find_if(queuedRequests_.begin(), queuedRequests_.end(),
                                [&](const TQAPIRequestPtr& r) { return r->UID() == description; });
    if (waiting != queuedRequests_.end()) {
      TQAPIRequestPtr request = *waiting;
      responseDispatch_->async([response, request] { deliverResponse(response, request); });
      queuedRequests_.erase(waiting);
      startNextRequest();
      return;
    }
    OrvantaPlatform::SystemLog::plain(
        "ERROR: TQAPIManager: sessionResponseHandler - Could not find request to match UID: " +
        *description);
  } else {
    OrvantaPlatform::SystemLog::plain(
        "ERROR: TQAPIManager: sessionResponseHandler - Request had invalid UID - sessionTask:" +
        std::to_string(response.sessionTask ? response.sessionTask->taskIdentifier() : 0));
  }
  // An answer that matched nothing still gives a waiting request the chance to start.
  startNextRequest();
}

void TQAPIManager::deliverResponse(const OVSDKSessionResponse& response,
                                   const TQAPIRequestPtr& request) {
  TQErrorPtr error;
  // Set for session errors alone. An HTTP status such as 404 arrives without an error, so handlers
  // have to read the response code themselves.
  if (response.error) error = makeTQError(TQAPIErrorType::sessionError, response.error->userInfo);
  request->handleResponse(std::make_shared<const TQAPIResponse>(
      response.urlResponse, response.responseData, std::move(error)));
}

void TQAPIManager::answerAsync(const TQAPIRequestPtr& request, TQAPIErrorType type) {
  responseDispatch_->async([request, type] { request->handleResponse(errorResponse(type)); });
}

// Finds the request by equality, so callers joined to the same call are cancelled together. The
// answer goes to the listed object, which holds the handlers and may not be the one passed in. A
// request in neither list is ignored.
void TQAPIManager::cancelRequest(const TQAPIRequestPtr& request) {
  requestDispatch_->async([self = shared_from_this(), request] {
    if (auto waiting = self->findQueued(*request); waiting != self->queuedRequests_.end()) {
      TQAPIRequestPtr withdrawn = *waiting;
      self->queuedRequests_.erase(waiting);
      self->answerAsync(withdrawn, TQAPIErrorType::requestCanceled);
      self->startNextRequest();
      return;
    }
    // After task->cancel() the entry stays listed and keeps its slot until the session reports the
    // end; erasing it here would leave that answer without its request.
    if (auto running = self->findActive(*request); running != self->activeRequests_.end()) {
      if (auto task = running->second->activeSessionTask()) {
        // Its answer arrives as a transport failure through the session handler.
        task->cancel();
      } else {
        TQAPIRequestPtr withdrawn = running->second;
        self->activeRequests_.erase(running);
        self->answerAsync(withdrawn, TQAPIErrorType::requestCanceled);
      }
      self->startNextRequest();
    }
  });
}

// Affects starting only: active requests go on, and new ones are still accepted and wait.
void TQAPIManager::pause() {
  requestDispatch_->async([self = shared_from_this()] { self->paused_ = true; });
}

void TQAPIManager::resume() {
  requestDispatch_->async([self = shared_from_this()] {
    self->paused_ = false;
    self->startNextRequest();
  });
}

void TQAPIManager::cancelAll() {
  // The cancel queue orders cancelAll calls among themselves; the collections
  // are changed only on the request queue, which owns them.
  sessionsCancelQueue_->asyncBarrier([self = shared_from_this()] {
    // Waiting here holds the barrier until the lists are cleared, so the next cancelAll cannot
    // overtake this one. It also lets the inner block capture by reference.
    self->requestDispatch_->sync([&] {
      for (const auto& [task, request] : self->activeRequests_) task->cancel();
      self->activeRequests_.clear();
      self->queuedRequests_.clear();
    });
  });
}

bool TQAPIManager::isResponseQueueCurrent() const {
  return responseDispatch_->isCurrent();
}

TQAPIManager::Snapshot TQAPIManager::snapshot() const {
  // Waiting for a serial queue from a block on that same queue would deadlock. Calling this from a
  // completion is fine, as completions run on the response queue.
  assert(!requestDispatch_->isCurrent());
  // All three values are read in one block, so they describe the same moment.
  return requestDispatch_->syncResult([&] {
    return Snapshot{queuedRequests_.size(), activeRequests_.size(), paused_};
  });
}

}  // namespace OrvantaAPI
