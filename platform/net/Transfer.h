#pragma once

// One task's transfer as the session's transfer thread runs it: the request
// of the current hop, its libcurl handle and body, the answer as it arrives,
// and the progress not yet reported. Only the transfer thread touches it.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/platform/net/URLSession.h"
#include "orvanta/platform/net/URLSessionTaskState.h"

namespace OrvantaPlatform {

class TransportSettings;
struct Transfer;

// "scheme://host:port", the unit of connection limits and of credentials.
std::string originOf(const URL& url);

// Where a transfer is. Every hop starts queued; a redirect that is followed
// queues the next hop.
enum class TransferPhase {
  Queued,            // waiting to be admitted (not resumed yet) or for a connection slot
  Sending,           // on a connection; the answer's head has not arrived
  AwaitingResponse,  // the head arrived; the delegate has not yet allowed the body
  Receiving,         // the body, or a redirect answer's body, is arriving
  AwaitingRedirect,  // the hop ended in a redirect the delegate has not yet decided
  Done,
};

// Hears what a transfer's libcurl callbacks find.
class TransferListener {
 public:
  virtual ~TransferListener() = default;
  // The final head of a hop arrived and is not a redirect the session follows
  // itself; the delegate decides whether the body may come.
  virtual void responseNeedsDecision(Transfer& transfer) = 0;
};

struct Transfer {
  using Clock = std::chrono::steady_clock;

  // Largest redirect answer body kept, for a redirect the delegate refuses.
  static constexpr std::size_t kMaxRedirectBody = 1 << 20;

  Transfer(URLSessionTaskPtr task, std::shared_ptr<URLSessionTaskState> state,
           URLSessionPtr session, const TransportSettings& transport,
           const HTTPHeaderFields& additionalHeaders, TransferListener& listener,
           double requestTimeout, double resourceTimeout);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::int64_t id() const { return task->taskIdentifier(); }
  // False until the loop has taken the first hop; a task suspended before its
  // transfer started waits unadmitted until it is resumed.
  bool admitted() const { return !origin.empty(); }

  // Checks the hop's request and opens its body.
  ErrorPtr prepareHop();
  // Makes the hop's libcurl handle; false when libcurl cannot.
  bool openHandle();
  // Frees the hop's handle and closes its body.
  void closeHandle();
  // Creates the temporary file a download task writes to.
  ErrorPtr openDownloadFile();

  // Takes body bytes of the answer: written to the download file, or kept
  // for the delegate or the completion handler, up to
  // URLSession::kMaxBufferedAnswerBytes in all. False, with writeError set,
  // when they cannot be taken.
  bool deliver(const std::uint8_t* bytes, std::size_t n);
  // Makes response the task's answer.
  void setResponse(std::shared_ptr<const HTTPURLResponse> answer);
  // The next hop's request as the redirect answer of this hop proposes it:
  // the method turns into GET where HTTP says so, and "Authorization" stays
  // behind when the origin changes. Keeps the redirect answer.
  URLRequest proposeRedirect();
  // Why the session does not follow this hop's redirect to next, or null: a
  // redirect from https to anything else, or one that would send the
  // request's body to another origin.
  ErrorPtr refuseRedirect(const URLRequest& next) const;

  // Fixed when the task starts.
  const URLSessionTaskPtr task;
  URLSessionPtr session;  // released when the task completes
  const std::shared_ptr<URLSessionTaskState> state;
  const TransportSettings& transport;
  const HTTPHeaderFields& additionalHeaders;
  TransferListener& listener;
  const URLSessionTask::Kind kind;
  // Without a completion handler the delegate hears every event.
  bool delegateStyle = true;
  // The delegate decides on the response before the body is received.
  bool asksForResponse = true;
  Clock::time_point begun, lastActivity;
  Clock::duration idleTimeout{}, resourceTimeout{};

  TransferPhase phase = TransferPhase::Queued;
  bool userPaused = false;  // suspended by the task's owner
  URLRequest request;       // of the current hop
  std::uint64_t hop = 0;
  int redirects = 0;

  // The current hop's connection.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  bool inMulti = false;
  std::string origin;
  long lastOutq = -1;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The current hop's body.
  bool dropUploadBody = false;  // a redirect turned the upload into a GET or HEAD
  int bodyFd = -1;
  std::shared_ptr<const Data> bodyData;
  bool hasBody = false;
  std::int64_t bodySize = 0, bodyOffset = 0;
  bool readFailed = false;

  // The current hop's answer.
  int status = 0;
  HTTPHeaderFields headers;
  std::optional<URL> location;  // set while the answer is a redirect
  Data redirectBody;
  std::shared_ptr<const HTTPURLResponse> response;
  std::shared_ptr<const HTTPURLResponse> redirectResponse;
  // Body bytes that arrived before the delegate allowed them.
  std::optional<Data> tail;

  // Progress and data not yet handed to the delegate queue.
  std::int64_t sentTotal = 0, pendingSent = 0, receivedTotal = 0, pendingWritten = 0;
  Data pendingData, collected;
  bool progressDirty = false;
  int downloadFd = -1;
  std::string downloadPath;
  ErrorPtr writeError;  // why deliver() refused bytes

 private:
  static std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* p);
  static int onSeek(void* p, curl_off_t offset, int origin);
  static int onRequestStart(void* p, char* remoteIp, char* localIp, int remotePort, int localPort);
  static std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* p);
  static std::size_t onWrite(char* buffer, std::size_t size, std::size_t count, void* p);
  void headComplete();
};

}  // namespace OrvantaPlatform
