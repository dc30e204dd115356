#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/net/URL.h"
#include "orvanta/platform/net/URLRequest.h"
#include "orvanta/platform/net/URLSessionTask.h"

namespace OrvantaPlatform {

class URLSessionEngine;
using URLSessionPtr = std::shared_ptr<URLSession>;

struct URLSessionConfiguration {
  static URLSessionConfiguration defaultConfiguration() { return {}; }
  // Transfers run as for an ordinary session; the identifier names it.
  static URLSessionConfiguration background(std::string identifier);

  std::optional<std::string> identifier;
  // Idle time-out for requests that set none of their own.
  double timeoutIntervalForRequest = 60;
  // Cap on a task's whole duration.
  double timeoutIntervalForResource = 7 * 24 * 3600;
  int httpMaximumConnectionsPerHost = 6;
  // Sent with every request that does not set the field itself.
  HTTPHeaderFields httpAdditionalHeaders;
  bool allowsCellularAccess = true;
  bool isDiscretionary = false;
  bool sessionSendsLaunchEvents = false;
  bool waitsForConnectivity = false;
  std::optional<std::string> sharedContainerIdentifier;
  // The PEM file of the certificates the system trusts; unset, libcurl's
  // default (/etc/ssl/certs/ca-certificates.crt on Debian).
  std::optional<std::string> trustStoreFile;
};

// Receives a session's events, all on the session's delegate queue, one at a
// time and in order. Every method has the platform's default behaviour. A
// task made with a completion handler reports its response, data, download
// and completion to that handler instead of didReceiveResponse,
// didReceiveData, didFinishDownloadingTo and didCompleteWithError.
class URLSessionDelegate {
 public:
  enum class ResponseDisposition { Cancel, Allow };
  using RedirectCompletion = std::function<void(std::optional<URLRequest>)>;
  using ResponseCompletion = std::function<void(ResponseDisposition)>;

  virtual ~URLSessionDelegate() = default;

  // Last event of a session; error is null after an invalidation.
  virtual void didBecomeInvalid(const URLSessionPtr& session, const ErrorPtr& error);
  virtual void didFinishEventsForBackgroundSession(const URLSessionPtr& session);

  // Call completion (on any thread, at any time) with the request to follow,
  // or nothing to end the task with the redirect answer itself. The proposed
  // request carries no "Authorization" field when the host changes.
  virtual void willPerformHTTPRedirection(const URLSessionPtr& session,
                                          const URLSessionTaskPtr& task,
                                          const HTTPURLResponse& response, URLRequest newRequest,
                                          RedirectCompletion completion);
  virtual void didSendBodyData(const URLSessionPtr& session, const URLSessionTaskPtr& task,
                               std::int64_t bytesSent, std::int64_t totalBytesSent,
                               std::int64_t totalBytesExpectedToSend);
  virtual void didCompleteWithError(const URLSessionPtr& session, const URLSessionTaskPtr& task,
                                    const ErrorPtr& error);

  // Data and upload tasks. No body bytes arrive until completion is called.
  // Asked only of a delegate that decides on responses: one that keeps this
  // default (allow every response) says so in decidesOnResponses(), and its
  // tasks go on receiving without a turn on the delegate queue.
  virtual bool decidesOnResponses() const { return true; }
  virtual void didReceiveResponse(const URLSessionPtr& session, const URLSessionTaskPtr& task,
                                  const HTTPURLResponse& response, ResponseCompletion completion);
  virtual void didReceiveData(const URLSessionPtr& session, const URLSessionTaskPtr& task,
                              const Data& data);

  // Download tasks. The file at location is removed after the call returns.
  virtual void didWriteData(const URLSessionPtr& session, const URLSessionTaskPtr& task,
                            std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                            std::int64_t totalBytesExpectedToWrite);
  virtual void didFinishDownloadingTo(const URLSessionPtr& session, const URLSessionTaskPtr& task,
                                      const URL& location);
};

// A set of transfers over libcurl, run on one transfer thread of the
// session's own. Every delegate callback and completion handler of the
// session runs on its delegate queue, one at a time, in order.
//
// Settings read when a session is made: ORVANTA_CONNECT_TO (comma-separated
// "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries) and ORVANTA_CA_FILE (a
// PEM file of certificates trusted besides the system's).
class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  // data is present (possibly empty) unless error is set.
  using DataCompletion = std::function<void(
      std::optional<Data> data, std::shared_ptr<const HTTPURLResponse> response, ErrorPtr error)>;
  // The file at location is removed after the handler returns.
  using DownloadCompletion =
      std::function<void(std::optional<URL> location,
                         std::shared_ptr<const HTTPURLResponse> response, ErrorPtr error)>;

  // The most of an answer that a data or upload task takes, counted in
  // bytes as they are decoded (every content encoding is accepted), whether
  // its completion handler gets them or its delegate; past it the task fails
  // with -1103. Download tasks write to a file and have no such bound.
  static constexpr std::size_t kMaxBufferedAnswerBytes = 32 << 20;
  // The error of an answer past that bound.
  static ErrorPtr answerTooLargeError(const std::optional<URL>& url);

  // Without a delegate queue the session makes a serial one of its own.
  static URLSessionPtr make(URLSessionConfiguration configuration,
                            std::weak_ptr<URLSessionDelegate> delegate = {},
                            DispatchQueuePtr delegateQueue = nullptr);
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  const URLSessionConfiguration& configuration() const { return configuration_; }
  const DispatchQueuePtr& delegateQueue() const { return delegateQueue_; }
  std::shared_ptr<URLSessionDelegate> delegate() const;

  // Each makes a suspended task, or returns null once the session has been
  // invalidated. Without a completion handler the delegate hears everything.
  URLSessionTaskPtr dataTask(URLRequest request, DataCompletion completion = nullptr);
  // Streams the body from the file; a missing file fails the task with -1100.
  URLSessionTaskPtr uploadTask(URLRequest request, const URL& fromFile,
                               DataCompletion completion = nullptr);
  URLSessionTaskPtr uploadTask(URLRequest request, Data fromData,
                               DataCompletion completion = nullptr);
  // Writes the body to a temporary file.
  URLSessionTaskPtr downloadTask(URLRequest request, DownloadCompletion completion = nullptr);

  // Runs completion on the delegate queue with the tasks not yet completed.
  void getAllTasks(std::function<void(std::vector<URLSessionTaskPtr>)> completion);

  // No new tasks; running ones finish, then didBecomeInvalid.
  void finishTasksAndInvalidate();
  // No new tasks; every outstanding one is cancelled, then didBecomeInvalid.
  void invalidateAndCancel();

 private:
  friend class URLSessionTask;
  URLSession(URLSessionConfiguration configuration, std::weak_ptr<URLSessionDelegate> delegate,
             DispatchQueuePtr delegateQueue);
  URLSessionTaskPtr addTask(URLSessionTask::Kind kind, URLRequest request);

  const URLSessionConfiguration configuration_;
  const std::weak_ptr<URLSessionDelegate> delegate_;
  const DispatchQueuePtr delegateQueue_;
  std::shared_ptr<URLSessionEngine> engine_;
};

}  // namespace OrvantaPlatform
