#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "orvanta/sdk/OVSDKAPIRequest.h"
#include "orvanta/sdk/OVSDKAPIRequestChain.h"
#include "orvanta/sdk/OVSDKSessionManager.h"
#include "orvanta/sdk/OVSessionTask.h"

namespace OrvantaSDK {

class OVSDKAPITask;
using OVSDKAPITaskPtr = std::shared_ptr<OVSDKAPITask>;

// A small runner of its own for requests and request chains: each run goes
// through the manager's session and ends in one call of its final handler.
// The final handler and the link callbacks run on the session's delegate
// queue, one at a time; only a request that yields no URL request is
// answered at once, on the caller's thread.
class OVSDKAPIManager : public std::enable_shared_from_this<OVSDKAPIManager> {
 public:
  // Runner failures: domain "OVSDKAPI", code 0, the message under the
  // user-info key "userInfo".
  static constexpr const char* kErrorDomain = "OVSDKAPI";
  static constexpr const char* kErrorMessageKey = "userInfo";

  // Made on first use with a session of the default configuration, at most
  // 10 connections per host, starting its requests at once.
  static std::shared_ptr<OVSDKAPIManager> instance();
  // A runner over a session manager of the caller's.
  static std::shared_ptr<OVSDKAPIManager> make(std::shared_ptr<OVSDKSessionManager> sessionManager);

  OVSDKAPITaskPtr performRequest(OVSDKAPIRequestPtr request,
                                 OVSDKAPIResponseHandler responseHandler);
  OVSDKAPITaskPtr performRequest(OVSDKAPIRequestChainPtr chain,
                                 OVSDKAPIResponseHandler responseHandler);

  const std::shared_ptr<OVSDKSessionManager>& sessionManager() const { return sessionManager_; }

 private:
  friend class OVSDKAPITask;
  explicit OVSDKAPIManager(std::shared_ptr<OVSDKSessionManager> sessionManager);

  const std::shared_ptr<OVSDKSessionManager> sessionManager_;
};

// The handle of one run. It lives while its holder keeps it or its session
// task is under way, and ends once the final handler has run.
class OVSDKAPITask : public std::enable_shared_from_this<OVSDKAPITask> {
 public:
  // A single request: cancels its session task, which ends with the
  // platform's cancellation error (-999) in the final handler. A chain: the
  // same, and no further link is sent, even one a callback appends; the
  // final handler receives the cancellation error.
  void cancel();

  OVSDKAPIRequestPtr currentAPIRequest() const;
  OVSessionTaskPtr currentSessionTask() const;

 private:
  friend class OVSDKAPIManager;
  OVSDKAPITask(std::shared_ptr<OVSDKAPIManager> manager, OVSDKAPIResponseHandler handler,
               OVSDKAPIRequestChainPtr chain, OVSDKAPIRequestPtr request);

  // Sends the current request; false when it yields no URL request or the
  // session refuses it.
  bool send();
  void sessionResponseHandler(const OVSDKSessionResponse& record);
  void finish(bool success, const std::optional<OrvantaPlatform::Data>& data,
              const std::optional<OrvantaPlatform::Map>& json,
              const std::optional<std::string>& text,
              const std::shared_ptr<const OrvantaPlatform::HTTPURLResponse>& response,
              const OrvantaPlatform::ErrorPtr& error);
  void fail(const char* message);

  const std::shared_ptr<OVSDKAPIManager> manager_;
  const OVSDKAPIRequestChainPtr requestChain_;

  mutable std::mutex mutex_;  // the fields below
  OVSDKAPIResponseHandler finalResponseHandler_;
  OVSDKAPIRequestPtr currentAPIRequest_;
  OVSessionTaskPtr currentSessionTask_;
  std::uint64_t sends_ = 0;
  bool cancelled_ = false;
};

}  // namespace OrvantaSDK
