#pragma once

// What a session does with its tasks: starts their transfers on the transfer
// loop, asks the delegate about answers and redirects, and reports progress,
// data and completion on the delegate queue, in order.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/net/Transfer.h"
#include "orvanta/platform/net/TransferLoop.h"
#include "orvanta/platform/net/TransportSettings.h"
#include "orvanta/platform/net/URLSession.h"

namespace OrvantaPlatform {

class URLSessionEngine final : public std::enable_shared_from_this<URLSessionEngine>,
                               private TransferLoop::Listener,
                               private TransferListener {
 public:
  static std::shared_ptr<URLSessionEngine> make(const URLSessionConfiguration& configuration,
                                                DispatchQueuePtr delegateQueue);
  ~URLSessionEngine() override;

  // --- any thread ---
  void start();
  void shutdown();

  // Registers the task make(id) returns under a new identifier; null once the
  // session is invalidated.
  URLSessionTaskPtr addTask(const std::function<URLSessionTaskPtr(std::int64_t id)>& make);
  // The tasks not yet completed.
  std::vector<URLSessionTaskPtr> tasks();
  // Refuses new tasks from now on and keeps holder until didBecomeInvalid has
  // been posted; false when the session was invalidated already.
  bool invalidate(URLSessionPtr holder);
  // Posts didBecomeInvalid once no task is left.
  void checkInvalidLater();

  // Called with the task's state locked, so that the transfer thread sees
  // these in the order the task's state changed.
  void startTask(URLSessionTaskPtr task, URLSessionPtr session);
  void pauseTask(const URLSessionTaskPtr& task);
  void resumeTask(const URLSessionTaskPtr& task);
  void cancelTask(URLSessionTaskPtr task, URLSessionPtr session);

  // Runs block on the delegate queue after every block posted before it.
  void post(DispatchQueue::Block block);

 private:
  URLSessionEngine(const URLSessionConfiguration& configuration, DispatchQueuePtr delegateQueue);

  void drain();

  // --- transfer thread ---
  void startTransfer(URLSessionTaskPtr task, URLSessionPtr session);
  // Completes a task that has no transfer with err.
  void endUnstarted(const URLSessionTaskPtr& task, URLSessionPtr session, ErrorPtr err);
  // Without a transfer thread a task ends, with code, as soon as it starts.
  void endWithoutTransferThread(URLSessionTaskPtr task, URLSessionPtr session, long code);
  void responseNeedsDecision(Transfer& t) override;
  void onResponseDecision(Transfer& t, URLSessionDelegate::ResponseDisposition d);
  void hopEnded(Transfer& t, CURLcode code) override;
  void askRedirect(Transfer& t);
  void onRedirectDecision(Transfer& t, std::optional<URLRequest> next);
  void transferFailed(Transfer& t, ErrorPtr error) override;
  // Hands the progress and data gathered since the last turn to the delegate
  // queue.
  void turnEnded(Transfer& t) override;
  // Ends the transfer: hands its outcome to the delegate queue and forgets
  // it. t is gone afterwards.
  void complete(Transfer& t, ErrorPtr err);
  // Forgets the completed task; after a background session's last task,
  // reports its events finished.
  void taskFinished(std::int64_t id, const URLSessionPtr& session);
  void checkInvalid();
  // Runs block on the transfer thread if task's transfer is still at hop.
  void onHop(const URLSessionTaskPtr& task, std::uint64_t hop,
             std::function<void(Transfer&)> block);
  // The completion handed to the delegate for a decision about t's current
  // hop: its first call, from any thread, has decide run with its argument
  // on the transfer thread.
  template <class Arg>
  std::function<void(Arg)> decision(const Transfer& t,
                                    void (URLSessionEngine::*decide)(Transfer&, Arg));

  // Fixed at creation.
  const DispatchQueuePtr delegateQueue_;
  const bool background_;
  const double requestTimeout_;
  const double resourceTimeout_;
  const HTTPHeaderFields additionalHeaders_;
  const TransportSettings transport_;
  TransferLoop loop_;
  // Set when the transfer thread could not be started; every task then
  // fails with it.
  std::optional<std::string> startError_;

  // The delegate queue's events, guarded by evM_.
  std::mutex evM_;
  std::deque<DispatchQueue::Block> events_;
  bool draining_ = false;

  // Tasks not yet completed, guarded by tableM_.
  std::mutex tableM_;
  std::map<std::int64_t, URLSessionTaskPtr> tasks_;
  std::int64_t nextId_ = 1;
  bool invalidated_ = false;
  bool invalidNotified_ = false;
  URLSessionPtr invalidationHolder_;
};

}  // namespace OrvantaPlatform
