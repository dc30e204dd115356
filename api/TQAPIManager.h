#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "orvanta/api/TQAPIRequest.h"
#include "orvanta/api/TQAPIResponse.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/net/URLSession.h"
#include "orvanta/sdk/OVSDKSessionManager.h"
#include "orvanta/sdk/OVSessionTask.h"

namespace OrvantaAPI {

// Posted on the default notification center, once for every answer with the
// HTTP status 402; the object is a const TQError of kind billingError.
inline constexpr const char* APIUserAccountSuspended = "APIUserAccountSuspended";

// What a component needs to submit API requests; lets tests and other
// modules put another manager in the shared one's place.
class TQAPIManagerProtocol {
 public:
  using Completion = TQAPIRequest::CompletionHandler;

  virtual ~TQAPIManagerProtocol() = default;
  // Returns at once; the completion, when given, runs once with the answer
  // or an error response.
  virtual void makeRequest(TQAPIRequestPtr request, bool prioritize, Completion completion) = 0;
  // True on the thread that runs the completions: a call there that waits
  // for another answer would block every answer.
  virtual bool isResponseQueueCurrent() const { return false; }
};

// The gate through which every API request passes. Waiting requests queue in
// order (prioritised ones in front); a request equal to a waiting or running
// one (same UID) joins it and shares its network call; at most
// maximumConcurrentRequests run at once. Queue changes and starts run on the
// serial request queue, every completion on the serial response queue.
class TQAPIManager : public TQAPIManagerProtocol,
                     public std::enable_shared_from_this<TQAPIManager> {
 public:
  struct Configuration {
    int maximumConcurrentRequests = 10;
    // The platform default with 10 connections per host.
    OrvantaPlatform::URLSessionConfiguration sessionConfiguration = defaultSessionConfiguration();
  };

  static OrvantaPlatform::URLSessionConfiguration defaultSessionConfiguration();

  // The shared manager, created on first use and never released.
  static std::shared_ptr<TQAPIManager> instance();
  // The given manager, or the shared one when none is given.
  static std::shared_ptr<TQAPIManagerProtocol> orShared(
      std::shared_ptr<TQAPIManagerProtocol> manager);
  // A manager of its own, beside the shared one.
  static std::shared_ptr<TQAPIManager> make();
  static std::shared_ptr<TQAPIManager> make(Configuration configuration);

  ~TQAPIManager() override;
  TQAPIManager(const TQAPIManager&) = delete;
  TQAPIManager& operator=(const TQAPIManager&) = delete;

  void makeRequest(TQAPIRequestPtr request, bool prioritize, Completion completion) override;
  // While paused no request starts; running ones go on and are answered.
  void pause();
  void resume();
  // Cancels every running request's task and forgets every request; the
  // waiting ones are never answered.
  void cancelAll();

  bool isResponseQueueCurrent() const override;

  // The collections as the request queue sees them now; must not be called
  // on that queue.
  struct Snapshot {
    std::size_t waiting = 0;
    std::size_t running = 0;
    bool paused = false;
  };
  Snapshot snapshot() const;

 private:
  friend class TQAPIRequest;
  using ActiveEntry = std::pair<OrvantaSDK::OVSessionTaskPtr, TQAPIRequestPtr>;

  explicit TQAPIManager(Configuration configuration);
  void setUp();

  // All of these run on the request queue. Each block that changes the
  // queue or frees a slot ends by calling startNextRequest itself rather
  // than queueing it behind other blocks: the same order, one turn fewer.
  void enqueueRequest(const TQAPIRequestPtr& request, Completion completion, bool prioritize);
  void startNextRequest();
  void handleSessionResponse(const OrvantaSDK::OVSDKSessionResponse& response);
  void cancelRequest(const TQAPIRequestPtr& request);

  // Runs on the response queue.
  static void deliverResponse(const OrvantaSDK::OVSDKSessionResponse& response,
                              const TQAPIRequestPtr& request);
  void answerAsync(const TQAPIRequestPtr& request, TQAPIErrorType type);

  std::vector<ActiveEntry>::iterator findActive(const TQAPIRequest& request);
  std::deque<TQAPIRequestPtr>::iterator findQueued(const TQAPIRequest& request);

  const Configuration configuration_;
  std::shared_ptr<OrvantaSDK::OVSDKSessionManager> sessionManager_;
  OrvantaPlatform::DispatchQueuePtr sessionsCancelQueue_;
  OrvantaPlatform::DispatchQueuePtr requestDispatch_;
  OrvantaPlatform::DispatchQueuePtr responseDispatch_;

  // Owned by the request queue.
  std::deque<TQAPIRequestPtr> queuedRequests_;
  std::vector<ActiveEntry> activeRequests_;
  bool paused_ = false;
};

}  // namespace OrvantaAPI
