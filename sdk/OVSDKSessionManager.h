#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/net/URLSession.h"
#include "orvanta/sdk/OVSessionTask.h"

namespace OrvantaSDK {

// Owns one URL session and is its delegate: wraps each task in an
// OVSessionTask kept in a table by task identifier, collects response
// bytes, forwards progress and redirects, moves finished downloads, and hands
// one response record to the task's handler when it completes. Tasks are
// created on any thread; every handler runs on the session's delegate queue.
class OVSDKSessionManager : public OrvantaPlatform::URLSessionDelegate,
                            public std::enable_shared_from_this<OVSDKSessionManager> {
 public:
  using BackgroundEventsHandler = std::function<void(std::vector<OVSDKSessionResponse>)>;

  static std::shared_ptr<OVSDKSessionManager> make(
      OrvantaPlatform::URLSessionConfiguration configuration, bool startRequestsImmediately);
  // Invalidates the session, cancelling its tasks, without making a new one.
  ~OVSDKSessionManager() override;

  // A data task; its description is taskDescription or "".
  OVSessionTaskPtr request(OrvantaPlatform::URLRequest urlRequest,
                           std::optional<std::string> taskDescription,
                           OVSDKResponseHandler responseHandler);
  // An upload task streaming the file; nothing (logged) when the file is missing.
  OVSessionTaskPtr upload(OrvantaPlatform::URLRequest urlRequest,
                          const OrvantaPlatform::URL& fileURL,
                          std::optional<std::string> taskDescription,
                          OVSDKResponseHandler responseHandler,
                          OVSDKProgressHandler progressHandler);
  // A download task whose file is moved to downloadLocation when it ends.
  OVSessionTaskPtr download(OrvantaPlatform::URLRequest urlRequest,
                            const OrvantaPlatform::URL& downloadLocation,
                            std::optional<std::string> taskDescription,
                            OVSDKRedirectHandler redirectHandler,
                            OVSDKResponseHandler responseHandler,
                            OVSDKProgressHandler progressHandler);
  // Wraps a task of the session that has no wrapper (or replaces its wrapper).
  OVSessionTaskPtr resumeUpload(OrvantaPlatform::URLSessionTaskPtr existingTask,
                                OVSDKResponseHandler responseHandler,
                                OVSDKProgressHandler progressHandler);
  // The session's upload tasks, on the delegate queue.
  void uploadTasks(std::function<void(std::vector<OrvantaPlatform::URLSessionTaskPtr>)> completion);

  // responseHandler serves tasks adopted from the session; completion runs
  // when the platform reports the background session's events finished.
  void configureForBackgroundEvents(std::function<void()> completion,
                                    OVSDKResponseHandler responseHandler);
  // Receives, when the background events are finished, the records of tasks
  // that completed without a response handler.
  void registerPreviousBackgroundEventHandler(BackgroundEventsHandler handler);

  OrvantaPlatform::URLSessionPtr session() const;
  std::vector<OVSDKSessionResponse> previousBackgroundResponses() const;
  // The wrapper registered for a task identifier, if any.
  OVSessionTaskPtr task(std::int64_t taskIdentifier) const;

  // URLSessionDelegate
  void didBecomeInvalid(const OrvantaPlatform::URLSessionPtr& session,
                        const OrvantaPlatform::ErrorPtr& error) override;
  // Every response is allowed (the platform's default), without a turn on
  // the delegate queue.
  bool decidesOnResponses() const override { return false; }
  void didFinishEventsForBackgroundSession(const OrvantaPlatform::URLSessionPtr& session) override;
  void willPerformHTTPRedirection(const OrvantaPlatform::URLSessionPtr& session,
                                  const OrvantaPlatform::URLSessionTaskPtr& task,
                                  const OrvantaPlatform::HTTPURLResponse& response,
                                  OrvantaPlatform::URLRequest newRequest,
                                  RedirectCompletion completion) override;
  void didSendBodyData(const OrvantaPlatform::URLSessionPtr& session,
                       const OrvantaPlatform::URLSessionTaskPtr& task, std::int64_t bytesSent,
                       std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) override;
  void didCompleteWithError(const OrvantaPlatform::URLSessionPtr& session,
                            const OrvantaPlatform::URLSessionTaskPtr& task,
                            const OrvantaPlatform::ErrorPtr& error) override;
  void didReceiveData(const OrvantaPlatform::URLSessionPtr& session,
                      const OrvantaPlatform::URLSessionTaskPtr& task,
                      const OrvantaPlatform::Data& data) override;
  void didWriteData(const OrvantaPlatform::URLSessionPtr& session,
                    const OrvantaPlatform::URLSessionTaskPtr& task, std::int64_t bytesWritten,
                    std::int64_t totalBytesWritten,
                    std::int64_t totalBytesExpectedToWrite) override;
  void didFinishDownloadingTo(const OrvantaPlatform::URLSessionPtr& session,
                              const OrvantaPlatform::URLSessionTaskPtr& task,
                              const OrvantaPlatform::URL& location) override;

 private:
  OVSDKSessionManager(OrvantaPlatform::URLSessionConfiguration configuration,
                      bool startRequestsImmediately);
  OrvantaPlatform::URLSessionPtr makeSession();
  OVSessionTaskPtr createSessionTask(OrvantaPlatform::URLSessionTaskPtr task,
                                     std::optional<OrvantaPlatform::URL> targetDownloadLocation,
                                     OVSDKRedirectHandler redirectHandler,
                                     OVSDKResponseHandler responseHandler,
                                     OVSDKProgressHandler progressHandler);
  OVSessionTaskPtr getRequestFromTask(const OrvantaPlatform::URLSessionTaskPtr& task, bool create);

  const OrvantaPlatform::URLSessionConfiguration urlConfig_;
  const bool startImmediately_;
  const OrvantaPlatform::DispatchQueuePtr requestsQueue_;
  std::map<std::int64_t, OVSessionTaskPtr> requests_;  // on requestsQueue_
  std::atomic<bool> deinitializing_{false};

  mutable std::mutex mutex_;  // the fields below
  OrvantaPlatform::URLSessionPtr session_;
  std::function<void()> backgroundCompletionHandler_;
  OVSDKResponseHandler backgroundResponseHandler_;
  BackgroundEventsHandler previousBackgroundEventsHandler_;
  std::vector<OVSDKSessionResponse> previousBackgroundResponses_;
};

}  // namespace OrvantaSDK
