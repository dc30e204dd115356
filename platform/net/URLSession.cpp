/*
 * Builds sessions and their tasks and hands the transfer work to an engine that each session owns.
 * A session is set up in a fixed order: TLS and libcurl initialisation, the delegate queue, the
 * session object, then its engine, which is started before the caller sees the session. Tasks are
 * created through the engine's table, and their handlers and upload bodies are then stored in the
 * shared task state, under its lock, where the engine later picks them up. Both ways of
 * invalidating mark the engine first and then have it check whether any task is left.
 */
#include "orvanta/platform/net/URLSession.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <mutex>

#include "orvanta/platform/net/CurlErrors.h"
#include "orvanta/platform/net/URLSessionEngine.h"
#include "orvanta/platform/net/URLSessionTaskState.h"

namespace OrvantaPlatform {

// Having an identifier is what makes the engine treat the session as a background one; the other
// settings keep their defaults, such as the 60 second idle time-out.
URLSessionConfiguration URLSessionConfiguration::background(std::string identifier) {
  URLSessionConfiguration c;
  c.identifier = std::move(identifier);
  return c;
}

void URLSessionDelegate::didBecomeInvalid(const URLSessionPtr&, const ErrorPtr&) {}
void URLSessionDelegate::didFinishEventsForBackgroundSession(const URLSessionPtr&) {}
// Follows the redirect as proposed. The call to completion is what moves the transfer out of
// AwaitingRedirect, so an override has to make it too, now or later.
void URLSessionDelegate::willPerformHTTPRedirection(const URLSessionPtr&, const URLSessionTaskPtr&,
                                                    const HTTPURLResponse&, URLRequest newRequest,
                                                    RedirectCompletion completion) {
  completion(std::move(newRequest));
}
void URLSessionDelegate::didSendBodyData(const URLSessionPtr&, const URLSessionTaskPtr&,
                                         std::int64_t, std::int64_t, std::int64_t) {}
void URLSessionDelegate::didCompleteWithError(const URLSessionPtr&, const URLSessionTaskPtr&,
                                              const ErrorPtr&) {}
// Answers Allow at once, because the transfer stays in AwaitingResponse until a decision reaches
// the engine.
void URLSessionDelegate::didReceiveResponse(const URLSessionPtr&, const URLSessionTaskPtr&,
                                            const HTTPURLResponse&, ResponseCompletion completion) {
  completion(ResponseDisposition::Allow);
}
void URLSessionDelegate::didReceiveData(const URLSessionPtr&, const URLSessionTaskPtr&,
                                        const Data&) {}
void URLSessionDelegate::didWriteData(const URLSessionPtr&, const URLSessionTaskPtr&, std::int64_t,
                                      std::int64_t, std::int64_t) {}
void URLSessionDelegate::didFinishDownloadingTo(const URLSessionPtr&, const URLSessionTaskPtr&,
                                                const URL&) {}

// Leaves engine_ null; make() fills it in once a shared_ptr owns the session.
URLSession::URLSession(URLSessionConfiguration configuration,
                       std::weak_ptr<URLSessionDelegate> delegate, DispatchQueuePtr delegateQueue)
    : configuration_(std::move(configuration)),
      delegate_(std::move(delegate)),
      delegateQueue_(std::move(delegateQueue)) {}

namespace {

// Transfer threads of long-lived sessions may still be running when the process
// exits; OpenSSL's own exit-time cleanup would free state under their feet. The
// first initialisation decides, so make it at load time.
void initializeTLSWithoutExitCleanup() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// The comma expression runs the call while the library's statics are initialised; the value itself
// is of no interest.
[[maybe_unused]] const bool kTLSInitializedAtLoad = (initializeTLSWithoutExitCleanup(), true);

}  // namespace

// engine_ is still null if making the engine threw an exception, hence the test.
URLSession::~URLSession() {
  if (engine_) engine_->shutdown();
}

URLSessionPtr URLSession::make(URLSessionConfiguration configuration,
                               std::weak_ptr<URLSessionDelegate> delegate,
                               DispatchQueuePtr delegateQueue) {
  // libcurl's global set-up has to run once per process, even when several threads make their
  // first session together.
  static std::once_flag curlReady;
  std::call_once(curlReady, [] {
    // Repeated here because a static initialiser in another source file may make a session before
    // kTLSInitializedAtLoad is set. It must precede curl_global_init, which may initialise OpenSSL
    // itself; a second call does no harm.
    initializeTLSWithoutExitCleanup();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  if (!delegateQueue) delegateQueue = DispatchQueue::makeSerial("com.orvanta.URLSession.delegate");
  URLSessionPtr session(
      new URLSession(std::move(configuration), std::move(delegate), std::move(delegateQueue)));
  session->engine_ = URLSessionEngine::make(session->configuration_, session->delegateQueue_);
  session->engine_->start();
  return session;
}

// The shift turns bytes into MiB: 32 << 20 is 33554432 bytes, and shifting back by 20 gives the 32
// in the message.
ErrorPtr URLSession::answerTooLargeError(const std::optional<URL>& url) {
  return urlError(URLError::kDataLengthExceedsMaximum, url,
                  "The answer is larger than " + std::to_string(kMaxBufferedAnswerBytes >> 20) +
                      " MiB, the most a session keeps of an answer in memory.");
}

// Null once the delegate has been destroyed, since the session holds it weakly; callers test the
// result for each event.
std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
  return delegate_.lock();
}

// Capturing by reference works because the engine runs the lambda before its addTask returns, or
// not at all after an invalidation. The task gets a weak pointer, so a task kept by its caller
// does not keep the session alive.
URLSessionTaskPtr URLSession::addTask(URLSessionTask::Kind kind, URLRequest request) {
  return engine_->addTask([&](std::int64_t id) {
    return URLSessionTaskPtr(new URLSessionTask(id, kind, std::move(request), weak_from_this()));
  });
}

URLSessionTaskPtr URLSession::dataTask(URLRequest request, DataCompletion completion) {
  auto task = addTask(URLSessionTask::Kind::Data, std::move(request));
  if (task) {
    // The engine moves the handler out under this same lock when the task ends.
    std::lock_guard lock(task->state_->m);
    task->state_->dataCompletion = std::move(completion);
  }
  return task;
}

URLSessionTaskPtr URLSession::uploadTask(URLRequest request, const URL& fromFile,
                                         DataCompletion completion) {
  auto task = addTask(URLSessionTask::Kind::Upload, std::move(request));
  if (task) {
    std::lock_guard lock(task->state_->m);
    task->state_->dataCompletion = std::move(completion);
    // Just the path is kept; the file is not opened here.
    task->state_->uploadFile = fromFile.path();
  }
  return task;
}

URLSessionTaskPtr URLSession::uploadTask(URLRequest request, Data fromData,
                                         DataCompletion completion) {
  auto task = addTask(URLSessionTask::Kind::Upload, std::move(request));
  if (task) {
    std::lock_guard lock(task->state_->m);
    task->state_->dataCompletion = std::move(completion);
    task->state_->uploadData = std::make_shared<const Data>(std::move(fromData));
  }
  return task;
}

URLSessionTaskPtr URLSession::downloadTask(URLRequest request, DownloadCompletion completion) {
  auto task = addTask(URLSessionTask::Kind::Download, std::move(request));
  if (task) {
    std::lock_guard lock(task->state_->m);
    task->state_->downloadCompletion = std::move(completion);
  }
  return task;
}

// The list is taken at the call, but completed tasks are filtered out when the block runs. With
// three tasks listed and one ending in between, completion gets two; a task made after the call is
// not among them.
void URLSession::getAllTasks(std::function<void(std::vector<URLSessionTaskPtr>)> completion) {
  engine_->post([completion = std::move(completion), list = engine_->tasks()]() mutable {
    std::erase_if(list, [](const URLSessionTaskPtr& t) {
      return t->state() == URLSessionTask::State::Completed;
    });
    completion(std::move(list));
  });
}

void URLSession::finishTasksAndInvalidate() {
  // The explicit check covers a session with no tasks left, where no ending task would trigger it.
  if (engine_->invalidate(shared_from_this())) engine_->checkInvalidLater();
}

void URLSession::invalidateAndCancel() {
  if (!engine_->invalidate(shared_from_this())) return;
  // The table is read after the session is marked invalid, so no task can be added behind this
  // loop.
  for (auto& task : engine_->tasks()) task->cancel();
  engine_->checkInvalidLater();
}

}  // namespace OrvantaPlatform
