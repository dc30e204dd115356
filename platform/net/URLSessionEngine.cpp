/*
 * Runs a session's tasks by passing work between three places: the callers' threads, the transfer
 * thread behind loop_, and the delegate queue. Public calls post blocks to the loop, which looks
 * up the task's Transfer and changes it there; results travel back as blocks in events_, which
 * drain() runs in order. A transfer goes from Queued through sending and receiving, with waits for
 * the delegate's decisions on responses and redirects, and ends in complete(). tableM_ guards the
 * task table and the invalidation flags, evM_ the event list, and each task's own mutex the state
 * its callers can read. If the loop could not start, tasks are ended from the delegate queue
 * instead.
 */
#include "orvanta/platform/net/URLSessionEngine.h"

#include <unistd.h>

#include <atomic>

#include "orvanta/platform/net/CurlErrors.h"
#include "orvanta/platform/net/URLSessionTaskState.h"
#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaPlatform {
namespace {

using Disposition = URLSessionDelegate::ResponseDisposition;

// Redirects followed per task: the 16th is still proposed to the delegate, the 17th fails the
// task.
constexpr int kMaxRedirects = 16;
// Events run in one block on the delegate queue before drain() queues itself again.
constexpr std::size_t kEventsPerTurn = 64;

}  // namespace

std::shared_ptr<URLSessionEngine> URLSessionEngine::make(const URLSessionConfiguration& config,
                                                         DispatchQueuePtr queue) {
  return std::shared_ptr<URLSessionEngine>(new URLSessionEngine(config, std::move(queue)));
}

URLSessionEngine::URLSessionEngine(const URLSessionConfiguration& config, DispatchQueuePtr queue)
    : delegateQueue_(std::move(queue)),
      background_(config.identifier.has_value()),
      requestTimeout_(config.timeoutIntervalForRequest),
      resourceTimeout_(config.timeoutIntervalForResource),
      additionalHeaders_(config.httpAdditionalHeaders),
      transport_(TransportSettings::fromEnvironment(config.trustStoreFile)),
      loop_(*this, config.httpMaximumConnectionsPerHost) {}

URLSessionEngine::~URLSessionEngine() = default;

// --- any thread -------------------------------------------------------------

void URLSessionEngine::start() {
  // startError_ is written just here, before URLSession::make returns the session, so the other
  // methods read it without a lock. Once set, it steers them away from the loop.
  if (ErrorPtr err = loop_.start(shared_from_this())) {
    startError_ =
        "The session's transfer thread could not be started. " + err->localizedDescription();
    SystemLog::write("OrvantaPlatform", "URLSession", LogType::Error, *startError_);
  }
}

void URLSessionEngine::shutdown() {
  loop_.shutdown();
}

// The test of invalidated_ and the insertion share one lock, so no task can enter the table after
// invalidate() has returned. make runs under that lock and must not call back into the table.
URLSessionTaskPtr URLSessionEngine::addTask(
    const std::function<URLSessionTaskPtr(std::int64_t id)>& make) {
  std::lock_guard lock(tableM_);
  if (invalidated_) return nullptr;
  auto id = nextId_++;
  auto task = make(id);
  tasks_[id] = task;
  return task;
}

std::vector<URLSessionTaskPtr> URLSessionEngine::tasks() {
  std::vector<URLSessionTaskPtr> list;
  std::lock_guard lock(tableM_);
  for (auto& [id, task] : tasks_) list.push_back(task);
  return list;
}

// Returns true to the first caller alone. The holder keeps the session alive until
// didBecomeInvalid has been delivered, even if its owner lets go of it.
bool URLSessionEngine::invalidate(URLSessionPtr holder) {
  std::lock_guard lock(tableM_);
  if (invalidated_) return false;
  invalidated_ = true;
  invalidationHolder_ = std::move(holder);
  return true;
}

void URLSessionEngine::checkInvalidLater() {
  // Without a transfer thread the check has to run on the delegate queue.
  if (startError_) {
    post([self = shared_from_this()] { self->checkInvalid(); });
    return;
  }
  loop_.perform([this] { checkInvalid(); });
}

// Posting is needed because endUnstarted() locks that same state. A cancelled task gets the plain
// error; other codes carry the text of the failed start.
void URLSessionEngine::endWithoutTransferThread(URLSessionTaskPtr task, URLSessionPtr session,
                                                long code) {
  // The caller holds the task's state locked; end it from the delegate queue.
  post([self = shared_from_this(), task = std::move(task), session = std::move(session), code] {
    self->endUnstarted(task, session,
                       urlError(code, task->originalRequest().url(),
                                code == URLError::kCancelled ? std::nullopt : self->startError_));
  });
}

void URLSessionEngine::startTask(URLSessionTaskPtr task, URLSessionPtr session) {
  if (startError_)
    return endWithoutTransferThread(std::move(task), std::move(session), URLError::kUnknown);
  loop_.perform([this, task = std::move(task), session = std::move(session)]() mutable {
    startTransfer(std::move(task), std::move(session));
  });
}

void URLSessionEngine::pauseTask(const URLSessionTaskPtr& task) {
  if (startError_) return;
  loop_.perform([this, task] {
    if (Transfer* t = loop_.find(task->taskIdentifier())) {
      // The user's pause is a flag of its own, which updatePause weighs in the loop; a task with
      // no transfer yet is left as it is.
      t->userPaused = true;
      loop_.updatePause(*t);
    }
  });
}

void URLSessionEngine::resumeTask(const URLSessionTaskPtr& task) {
  if (startError_) return;
  loop_.perform([this, task] {
    Transfer* t = loop_.find(task->taskIdentifier());
    if (!t) return;
    t->userPaused = false;
    // The idle clock restarts, or the time spent suspended would count as a stall.
    t->lastActivity = Transfer::Clock::now();
    // A transfer paused before it was ever admitted has nothing to unpause; it has to be admitted
    // instead.
    if (t->phase == TransferPhase::Queued && !t->admitted()) {
      loop_.admit(*t);
    } else {
      loop_.updatePause(*t);
    }
  });
}

void URLSessionEngine::cancelTask(URLSessionTaskPtr task, URLSessionPtr session) {
  if (startError_)
    return endWithoutTransferThread(std::move(task), std::move(session), URLError::kCancelled);
  loop_.perform([this, task = std::move(task), session = std::move(session)]() mutable {
    // No transfer means that the task was never started or is already over. endUnstarted() tells
    // these apart by the Completed state and ignores the second case.
    if (Transfer* t = loop_.find(task->taskIdentifier())) {
      complete(*t, urlError(URLError::kCancelled, t->request.url()));
    } else {
      endUnstarted(task, std::move(session),
                   urlError(URLError::kCancelled, task->originalRequest().url()));
    }
  });
}

// Runs block on the transfer thread if the task is still on the given hop. A decision that arrives
// after the task ended, or after a redirect moved it on, finds no match and is dropped.
void URLSessionEngine::onHop(const URLSessionTaskPtr& task, std::uint64_t hop,
                             std::function<void(Transfer&)> block) {
  loop_.perform([this, task, hop, block = std::move(block)] {
    Transfer* t = loop_.find(task->taskIdentifier());
    if (t && t->hop == hop) block(*t);
  });
}

// Wraps a decision method in a completion that a delegate may call from any thread. The atomic
// flag lets the first call through and drops repeats; the weak pointer means a completion stored
// by the delegate does not keep the engine alive.
template <class Arg>
std::function<void(Arg)> URLSessionEngine::decision(const Transfer& t,
                                                    void (URLSessionEngine::*decide)(Transfer&,
                                                                                     Arg)) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<URLSessionEngine> engine = weak_from_this();
  return [engine, task = t.task, hop = t.hop, once, decide](Arg arg) {
    if (once->exchange(true)) return;
    if (auto e = engine.lock()) {
      e->onHop(task, hop, [e = e.get(), decide, arg = std::move(arg)](Transfer& current) mutable {
        (e->*decide)(current, std::move(arg));
      });
    }
  };
}

// draining_ allows one pending or running drain() at a time, which keeps events in order and apart
// even if the delegate queue runs blocks concurrently. A post made during a drain just adds to the
// list.
void URLSessionEngine::post(DispatchQueue::Block block) {
  {
    std::lock_guard lock(evM_);
    events_.push_back(std::move(block));
    if (draining_) return;
    draining_ = true;
  }
  delegateQueue_->async([self = shared_from_this()] { self->drain(); });
}

void URLSessionEngine::drain() {
  for (std::size_t n = 0;; ++n) {
    DispatchQueue::Block block;
    {
      std::lock_guard lock(evM_);
      // Clearing the flag under the lock that saw the empty list matters: a post just after it
      // finds draining_ false and starts a new drain, so no event is stranded.
      if (events_.empty()) {
        draining_ = false;
        return;
      }
      // draining_ stays true across the hand-over. With 100 events waiting, this turn runs 64 and
      // the next one 36.
      if (n == kEventsPerTurn) {
        // Give other work on a shared queue its turn.
        delegateQueue_->async([self = shared_from_this()] { self->drain(); });
        return;
      }
      block = std::move(events_.front());
      events_.pop_front();
    }
    // Runs unlocked, so that the event's code may itself post events.
    block();
  }
}

// --- transfer thread --------------------------------------------------------

void URLSessionEngine::startTransfer(URLSessionTaskPtr task, URLSessionPtr session) {
  auto state = task->state_;
  TransferListener& listener = *this;
  Transfer& t = loop_.add(
      std::make_unique<Transfer>(std::move(task), std::move(state), std::move(session), transport_,
                                 additionalHeaders_, listener, requestTimeout_, resourceTimeout_));
  if (t.kind == URLSessionTask::Kind::Download) {
    if (ErrorPtr err = t.openDownloadFile()) {
      complete(t, err);
      return;
    }
  }
  if (ErrorPtr err = t.prepareHop()) {
    complete(t, err);
    return;
  }
  if (!t.userPaused) loop_.admit(t);
}

// Ends a task that has no Transfer, so there is no response, file or byte count to report. The
// Completed test makes a second cancel harmless, and moving the handlers out under the lock means
// they can be called once at most.
void URLSessionEngine::endUnstarted(const URLSessionTaskPtr& task, URLSessionPtr session,
                                    ErrorPtr err) {
  auto state = task->state_;
  URLSession::DataCompletion dataDone;
  URLSession::DownloadCompletion downloadDone;
  {
    std::lock_guard lock(state->m);
    if (state->state == URLSessionTask::State::Completed) return;
    state->state = URLSessionTask::State::Completed;
    state->error = err;
    dataDone = std::move(state->dataCompletion);
    downloadDone = std::move(state->downloadCompletion);
  }
  post(
      [session, task, err, dataDone = std::move(dataDone), downloadDone = std::move(downloadDone)] {
        if (dataDone) {
          dataDone(std::nullopt, nullptr, err);
        } else if (downloadDone) {
          downloadDone(std::nullopt, nullptr, err);
        } else if (auto d = session->delegate()) {
          d->didCompleteWithError(session, task, err);
        }
      });
  taskFinished(task->taskIdentifier(), session);
}

void URLSessionEngine::responseNeedsDecision(Transfer& t) {
  // Queues the events of earlier bytes ahead of the question to the delegate.
  turnEnded(t);
  t.phase = TransferPhase::AwaitingResponse;
  auto task = t.task;
  URLSessionDelegate::ResponseCompletion completion =
      decision(t, &URLSessionEngine::onResponseDecision);
  post([session = t.session, task, response = t.response, completion] {
    if (auto d = session->delegate()) {
      d->didReceiveResponse(session, task, *response, completion);
    } else {
      // With the delegate gone nobody else would answer, and the transfer would keep waiting.
      completion(Disposition::Allow);
    }
  });
}

void URLSessionEngine::onResponseDecision(Transfer& t, Disposition d) {
  // The hop number alone does not tell the two kinds of decision apart, since a declined redirect
  // asks about its response on the same hop; the phase does.
  if (t.phase != TransferPhase::AwaitingResponse) return;
  t.phase = TransferPhase::Receiving;
  if (d == Disposition::Cancel) {
    complete(t, urlError(URLError::kCancelled, t.request.url()));
    return;
  }
  t.lastActivity = Transfer::Clock::now();
  // Bytes held back while waiting are delivered before the transfer is unpaused, so they stay
  // ahead of newer ones.
  if (t.tail) {
    Data tail = std::move(*t.tail);
    t.tail.reset();
    t.deliver(tail.data(), tail.size());
  }
  if (!t.easy) {
    // The hop ended while the delegate was deciding.
    complete(t, nullptr);
  } else {
    loop_.updatePause(t);
  }
}

void URLSessionEngine::hopEnded(Transfer& t, CURLcode code) {
  // errbuf holds libcurl's detailed message, if it wrote one; otherwise the general text for the
  // code serves.
  std::string curlMessage = t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(code);
  ErrorPtr err;
  // The transfer's own failures come before libcurl's code, because a callback that stops a
  // transfer shows up there just as a general abort or write error.
  if (t.readFailed) {
    err = urlError(URLError::kUnknown, t.request.url(), "The request body could not be read.");
  } else if (t.writeError) {
    err = t.writeError;
  } else if (code != CURLE_OK) {
    // Success from libcurl while still in Sending means that the exchange ended without a usable
    // response.
    err = urlError(urlErrorCode(code), t.request.url(), curlMessage);
  } else if (t.phase == TransferPhase::Sending) {
    err = urlError(URLError::kBadServerResponse, t.request.url());
  }
  if (err) {
    complete(t, err);
  } else if (t.location) {
    // While a response decision is pending nothing is done here; onResponseDecision() completes
    // the task later.
    askRedirect(t);
  } else if (t.phase != TransferPhase::AwaitingResponse) {
    complete(t, nullptr);
  }
}

void URLSessionEngine::askRedirect(Transfer& t) {
  // Counted before the test: the 16th redirect gives 16 > 16, which is false, and the 17th gives
  // 17 > 16 and fails.
  if (++t.redirects > kMaxRedirects) {
    complete(t, urlError(URLError::kHTTPTooManyRedirects, t.request.url()));
    return;
  }
  URLRequest proposed = t.proposeRedirect();
  turnEnded(t);
  t.phase = TransferPhase::AwaitingRedirect;
  auto task = t.task;
  URLSessionDelegate::RedirectCompletion completion =
      decision(t, &URLSessionEngine::onRedirectDecision);
  post([session = t.session, task, response = t.redirectResponse, proposed = std::move(proposed),
        completion]() mutable {
    if (auto d = session->delegate()) {
      d->willPerformHTTPRedirection(session, task, *response, std::move(proposed), completion);
    } else {
      // Without a delegate the redirect is followed, as in the delegate's default method.
      completion(std::move(proposed));
    }
  });
}

void URLSessionEngine::onRedirectDecision(Transfer& t, std::optional<URLRequest> next) {
  if (t.phase != TransferPhase::AwaitingRedirect) return;
  t.lastActivity = Transfer::Clock::now();
  if (!next) {
    // The redirect answer itself ends the task.
    t.phase = TransferPhase::Receiving;
    t.location.reset();
    t.setResponse(t.redirectResponse);
    Data body = std::move(t.redirectBody);
    t.redirectBody.clear();
    // The body of the redirect answer is treated like any other: held as the tail until the
    // delegate decides, or delivered at once and the task completed.
    if (t.asksForResponse) {
      t.tail = std::move(body);
      responseNeedsDecision(t);
    } else {
      bool ok = t.deliver(body.data(), body.size());
      complete(t, ok ? nullptr : t.writeError);
    }
    return;
  }
  if (ErrorPtr refused = t.refuseRedirect(*next)) {
    complete(t, refused);
    return;
  }
  const URL& from = *t.request.url();
  // The field is dropped just when it still equals the old request's value; different credentials
  // set by the delegate for the new origin stay. This must come before t.request is replaced, as
  // from refers into it.
  if (next->url() && originOf(from) != originOf(*next->url()) &&
      next->value("Authorization") == t.request.value("Authorization")) {
    // Credentials meant for one host never travel to another.
    next->setValue(std::nullopt, "Authorization");
  }
  const std::string& method = next->httpMethod();
  // These methods go out without the upload body. An unset method reads as "GET" and so counts
  // here too.
  if (method == "GET" || method == "HEAD") t.dropUploadBody = true;
  t.request = std::move(*next);
  // From here on, decisions made for the previous hop no longer match in onHop().
  ++t.hop;
  if (ErrorPtr err = t.prepareHop()) {
    complete(t, err);
    return;
  }
  loop_.admit(t);
}

void URLSessionEngine::transferFailed(Transfer& t, ErrorPtr error) {
  complete(t, std::move(error));
}

// Turns what piled up during a turn of the loop into events, one for each kind, rather than one
// for each libcurl callback. Totals are copied into the blocks, so an event reports the values of
// its own turn even if it runs much later.
void URLSessionEngine::turnEnded(Transfer& t) {
  auto session = t.session;
  auto task = t.task;
  if (t.pendingSent > 0) {
    std::int64_t step = t.pendingSent, total = t.sentTotal, expected = t.bodySize;
    t.pendingSent = 0;
    t.progressDirty = true;
    post([session, task, step, total, expected] {
      if (auto d = session->delegate()) d->didSendBodyData(session, task, step, total, expected);
    });
  }
  if (!t.pendingData.empty()) {
    post([session, task, data = std::move(t.pendingData)] {
      if (auto d = session->delegate()) d->didReceiveData(session, task, data);
    });
    // A moved-from value has no promised content, so it is emptied before more bytes are added.
    t.pendingData.clear();
  }
  // -1 stands for an unknown length, also while there is no response yet.
  std::int64_t expectedIn = t.response ? t.response->expectedContentLength() : -1;
  if (t.pendingWritten > 0) {
    std::int64_t step = t.pendingWritten, total = t.receivedTotal;
    t.pendingWritten = 0;
    if (t.delegateStyle) {
      post([session, task, step, total, expectedIn] {
        if (auto d = session->delegate()) d->didWriteData(session, task, step, total, expectedIn);
      });
    }
  }
  if (!t.progressDirty) return;
  t.progressDirty = false;
  bool observed;
  {
    std::lock_guard lock(t.state->m);
    t.state->sent = t.sentTotal;
    t.state->received = t.receivedTotal;
    // Looked up under the lock, but the observers are notified on the delegate queue, where they
    // may use the task freely.
    observed = !t.state->observers.empty();
  }
  if (observed) post([task, state = t.state] { notifyProgress(task, state); });
}

// The one ending for tasks that have a Transfer, whether they succeed, fail or are cancelled.
// Remaining progress is flushed first, then the hop is released, the result published in the
// task's state, and the final event posted. The state therefore reads Completed before the handler
// or delegate hears of it.
void URLSessionEngine::complete(Transfer& t, ErrorPtr err) {
  turnEnded(t);
  loop_.releaseHop(t);
  t.phase = TransferPhase::Done;
  if (t.downloadFd >= 0) ::close(t.downloadFd);
  t.downloadFd = -1;
  std::optional<URL> location;
  std::string path = t.downloadPath;
  if (!path.empty()) {
    // A failed download leaves no file behind. Clearing path also turns off the removal in the
    // posted block, which is meant for files that were handed over.
    if (err) {
      ::unlink(path.c_str());
      path.clear();
    } else {
      location = URL::fileURL(path);
    }
  }
  URLSession::DataCompletion dataDone;
  URLSession::DownloadCompletion downloadDone;
  {
    std::lock_guard lock(t.state->m);
    t.state->state = URLSessionTask::State::Completed;
    t.state->error = err;
    t.state->response = t.response;
    t.state->sent = t.sentTotal;
    t.state->received = t.receivedTotal;
    dataDone = std::move(t.state->dataCompletion);
    downloadDone = std::move(t.state->downloadCompletion);
  }
  // Both are copied because the next statement moves t.session away and t is removed from the loop
  // before they are used.
  auto id = t.id();
  auto session = t.session;
  post([session = std::move(t.session), task = t.task, state = t.state, err, response = t.response,
        data = std::move(t.collected), dataDone = std::move(dataDone),
        downloadDone = std::move(downloadDone), location, path]() mutable {
    notifyProgress(task, state);
    if (dataDone) {
      // Success with an empty body gives an empty Data, not nullopt; nullopt goes with an error.
      dataDone(err ? std::nullopt : std::optional<Data>(std::move(data)), response, err);
    } else if (downloadDone) {
      downloadDone(location, response, err);
    } else if (auto d = session->delegate()) {
      if (location) d->didFinishDownloadingTo(session, task, *location);
      d->didCompleteWithError(session, task, err);
    }
    if (!path.empty()) ::unlink(path.c_str());
  });
  loop_.remove(t);
  // Comes after the final event was posted, so the session-wide events it may post follow the
  // task's own.
  taskFinished(id, session);
}

void URLSessionEngine::taskFinished(std::int64_t id, const URLSessionPtr& session) {
  bool last;
  {
    std::lock_guard lock(tableM_);
    tasks_.erase(id);
    last = tasks_.empty();
  }
  // Suspended tasks sit in the table as well, so this fires when no task of any state is left.
  if (last && background_ && session) {
    post([session] {
      if (auto d = session->delegate()) d->didFinishEventsForBackgroundSession(session);
    });
  }
  checkInvalid();
}

// Posts didBecomeInvalid once, when the session is invalidated and its table empty. It is called
// after each finished task and after an invalidation, so whichever comes last triggers it;
// invalidNotified_ stops repeats. Moving the holder into the block lets the engine drop its
// reference to the session, which would otherwise keep both alive.
void URLSessionEngine::checkInvalid() {
  URLSessionPtr holder;
  {
    std::lock_guard lock(tableM_);
    if (!invalidated_ || !tasks_.empty() || invalidNotified_) return;
    invalidNotified_ = true;
    holder = std::move(invalidationHolder_);
  }
  if (!holder) return;
  post([holder = std::move(holder)] {
    if (auto d = holder->delegate()) d->didBecomeInvalid(holder, nullptr);
  });
}

}  // namespace OrvantaPlatform
