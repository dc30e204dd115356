/*
 * Takes one HTTP request at a time through a libcurl easy handle, and a followed redirect repeats
 * the cycle on the same object. prepareHop() checks the request and opens its body, and has to
 * succeed before openHandle(), which relies on the URL and body size it settled. From then on
 * libcurl drives the static callbacks, which get the Transfer back through their user pointer:
 * onRead() feeds the body, onHeader() builds the head, and onWrite() sorts the answer's bytes by
 * phase. What they find stays in plain fields, while the copies in the shared task state are
 * written under its mutex.
 */
#include "orvanta/platform/net/Transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "orvanta/platform/base/TextUtilities.h"
#include "orvanta/platform/net/CurlErrors.h"
#include "orvanta/platform/net/TransportSettings.h"
#include "orvanta/platform/storage/FileIO.h"

namespace OrvantaPlatform {
namespace {

bool isHTTP(const URL& url) {
  std::string s = url.scheme();
  return s == "http" || s == "https";
}

// Keeps fractions down to the clock's tick, so 0.25 becomes 250 ms.
Transfer::Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Transfer::Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// Writes the default port out, so an https URL without a port and one naming 443 give the same
// key. The host is lowercased for the same reason; a different port makes a different origin.
std::string originOf(const URL& url) {
  std::string scheme = url.scheme();
  int port = url.port().value_or(scheme == "https" ? 443 : 80);
  return scheme + "://" + asciiLowercased(url.host().value_or("")) + ":" + std::to_string(port);
}

// The kind and request initializers read the member task, not task_, which has been moved from by
// then; this works because task is declared before them. The transport, the additional headers and
// the listener are held by reference and must outlive the transfer.
Transfer::Transfer(URLSessionTaskPtr task_, std::shared_ptr<URLSessionTaskState> state_,
                   URLSessionPtr session_, const TransportSettings& transport_,
                   const HTTPHeaderFields& additionalHeaders_, TransferListener& listener_,
                   double requestTimeout, double resourceTimeout_)
    : task(std::move(task_)),
      session(std::move(session_)),
      state(std::move(state_)),
      transport(transport_),
      additionalHeaders(additionalHeaders_),
      listener(listener_),
      kind(task->kind()),
      request(task->originalRequest()) {
  {
    std::lock_guard lock(state->m);
    delegateStyle = !state->hasCompletion();
    userPaused = state->state == URLSessionTask::State::Suspended;
  }
  auto delegate = session->delegate();
  // Downloads never wait for a decision, and neither do tasks with a completion handler.
  asksForResponse = delegateStyle && kind != URLSessionTask::Kind::Download && delegate &&
                    delegate->decidesOnResponses();
  begun = lastActivity = Clock::now();
  // A timeout set on the request wins over the session's. Zero or less falls back to the default
  // for idling, and to 7 * 24 * 3600 = 604800 seconds for the whole resource.
  double idle = request.hasTimeoutInterval() ? request.timeoutInterval() : requestTimeout;
  if (idle <= 0) idle = URLRequest::kDefaultTimeoutInterval;
  idleTimeout = seconds(idle);
  resourceTimeout = seconds(resourceTimeout_ > 0 ? resourceTimeout_ : 7 * 24 * 3600);
}

Transfer::~Transfer() = default;

ErrorPtr Transfer::openDownloadFile() {
  std::string path = (std::filesystem::temp_directory_path() / "orvanta-download-XXXXXX").string();
  // mkostemp() writes the real name over the X's in path itself, so path may be stored only after
  // the call. O_CLOEXEC keeps the descriptor out of programs the process starts.
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return urlError(URLError::kCannotWriteToFile, request.url());
  downloadFd = fd;
  downloadPath = path;
  return nullptr;
}

// Returns null on success. Every failure returns before the shared state is updated, so the task's
// current request changes only once the hop can really start.
ErrorPtr Transfer::prepareHop() {
  const auto& url = request.url();
  if (!url) return urlError(URLError::kBadURL, url);
  if (!isHTTP(*url)) return urlError(URLError::kUnsupportedURL, url);
  if (url->host().value_or("").empty()) return urlError(URLError::kBadURL, url);
  // A trust problem stops https alone; plain http requests need no certificates and go on.
  if (url->scheme() == "https" && transport.trustProblem()) {
    return urlError(URLError::kSecureConnectionFailed, url, *transport.trustProblem());
  }
  for (const auto& [name, value] : request.allHTTPHeaderFields()) {
    // Each field later becomes one text line handed to libcurl as a C string. A line break would
    // start another header, a NUL would cut the line short, and a colon or blank in the name would
    // move the point where name and value part.
    bool badName = name.empty() || name.find_first_of(":\r\n \t", 0) != std::string::npos ||
                   name.find('\0') != std::string::npos;
    bool badValue =
        value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos;
    if (badName || badValue) {
      return urlError(URLError::kBadURL, url, "The header field \"" + name + "\" is malformed.");
    }
  }

  // Drops whatever the previous hop left, so that a hop without a body reports 0 bytes to send.
  if (bodyFd >= 0) ::close(bodyFd);
  bodyFd = -1;
  bodyData.reset();
  hasBody = false;
  bodySize = bodyOffset = sentTotal = pendingSent = 0;

  std::optional<std::string> file;
  // An upload's body lives in the task state, not in the request, so the request's own body fields
  // are not consulted for that kind.
  if (kind == URLSessionTask::Kind::Upload) {
    if (!dropUploadBody) {
      std::lock_guard lock(state->m);
      file = state->uploadFile;
      bodyData = state->uploadData;
    }
  } else if (request.httpBody()) {
    bodyData = std::make_shared<const Data>(*request.httpBody());
  } else {
    file = request.bodyFilePath();
  }
  // Data in memory takes precedence when an upload has both data and a file.
  if (bodyData) {
    hasBody = true;
    bodySize = static_cast<std::int64_t>(bodyData->size());
  } else if (file) {
    auto opened = openRegularFile(*file);
    if (!opened) {
      const ErrorPtr& why = opened.error();
      return urlError(why->code == ENOENT ? URLError::kFileDoesNotExist : URLError::kCannotOpenFile,
                      url, why->localizedDescription());
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) {
      return urlError(URLError::kCannotOpenFile, url, std::strerror(errno));
    }
    // From here bodyFd owns the descriptor, and closeHandle() or the next prepareHop() closes it.
    bodyFd = opened->release();
    hasBody = true;
    // The size is fixed now: bytes appended to the file later are not sent, and a file that
    // shrinks makes onRead() abort.
    bodySize = st.st_size;
  }
  std::lock_guard lock(state->m);
  state->current = request;
  state->sent = 0;
  state->toSend = bodySize;
  return nullptr;
}

bool Transfer::openHandle() {
  CURL* e = curl_easy_init();
  if (!e) return false;
  // Stored at once, so that closeHandle() can free the handle whatever follows.
  easy = e;
  const URLRequest& r = request;
  // Lets the loop get from a finished handle back to its Transfer.
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_URL, r.url()->absoluteString().c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects come back as ordinary answers, because proposeRedirect() and refuseRedirect() have
  // to see them before anything is sent to the new place.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl writes into errbuf while the handle lives, so the Transfer must not go before the
  // handle.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 128L * 1024);
  transport.apply(e);

  HTTPHeaderFields fields = r.allHTTPHeaderFields();
  // These only fill gaps: a field the request already has is kept, and of two additional fields
  // with one name the first wins.
  for (const auto& [name, value] : additionalHeaders) {
    if (!headerValue(fields, name)) fields.emplace_back(name, value);
  }
  bool hasExpect = false, hasEncoding = false;
  for (const auto& [name, value] : fields) {
    // curl writes the length of the body it actually sends.
    if (equalsIgnoringCase(name, "Content-Length")) continue;
    if (equalsIgnoringCase(name, "Expect")) hasExpect = true;
    if (equalsIgnoringCase(name, "Accept-Encoding")) hasEncoding = true;
    // "Name;" is libcurl's notation for a header with an empty value; "Name:" would remove the
    // header instead.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList = curl_slist_append(headerList, line.c_str());
  }
  // A bare "Expect:" stops libcurl from adding "Expect: 100-continue" by itself and holding the
  // body back for the server's go-ahead.
  if (!hasExpect) headerList = curl_slist_append(headerList, "Expect:");
  if (!hasEncoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // libcurl keeps the pointer rather than a copy, so the list has to stay until the handle is
  // cleaned up.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList);

  const std::string& method = r.httpMethod();
  // POST, PUT and PATCH come this way even without a body and announce a length of 0. A GET with a
  // body comes here too and keeps its name through CURLOPT_CUSTOMREQUEST, as an upload is
  // otherwise sent as PUT.
  if (hasBody || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodySize));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onRequestStart);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Changing just the method name to HEAD would leave libcurl waiting for a body that never
    // comes.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

  phase = TransferPhase::Sending;
  status = 0;
  headers.clear();
  location.reset();
  redirectBody.clear();
  errbuf[0] = 0;
  if (bodyFd >= 0) ::lseek(bodyFd, 0, SEEK_SET);
  bodyOffset = 0;
  return true;
}

// May be called repeatedly, as each resource is cleared once freed. The handle goes before the
// header list it points to, and must already be out of the multi handle.
void Transfer::closeHandle() {
  if (easy) curl_easy_cleanup(easy);
  easy = nullptr;
  if (headerList) curl_slist_free_all(headerList);
  headerList = nullptr;
  if (bodyFd >= 0) ::close(bodyFd);
  bodyFd = -1;
}

std::size_t Transfer::onRead(char* buffer, std::size_t size, std::size_t count, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  std::size_t want = size * count;
  // Caps the read at the announced size: with bodySize 100000 and bodyOffset 65536, a request for
  // 65536 bytes yields at most 34464. Once nothing is left the callback returns 0, which ends the
  // body.
  std::size_t left = static_cast<std::size_t>(t.bodySize - t.bodyOffset);
  want = std::min(want, left);
  std::size_t got = 0;
  if (t.bodyData) {
    std::memcpy(buffer, t.bodyData->data() + t.bodyOffset, want);
    got = want;
  } else if (t.bodyFd >= 0 && want > 0) {
    ssize_t n;
    do {
      n = ::read(t.bodyFd, buffer, want);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // An error, or the file shrank under us.
      t.readFailed = true;
      return CURL_READFUNC_ABORT;
    }
    got = static_cast<std::size_t>(n);
  }
  t.bodyOffset += static_cast<std::int64_t>(got);
  t.sentTotal += static_cast<std::int64_t>(got);
  t.pendingSent += static_cast<std::int64_t>(got);
  t.lastActivity = Clock::now();
  return got;
}

int Transfer::onSeek(void* p, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(p);
  // An offset equal to bodySize is valid and means that nothing remains. For a body in memory,
  // moving bodyOffset is the whole seek.
  if (origin != SEEK_SET || offset < 0 || offset > t.bodySize) return CURL_SEEKFUNC_FAIL;
  if (t.bodyFd >= 0 && ::lseek(t.bodyFd, offset, SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
  t.bodyOffset = offset;
  t.sentTotal = offset;
  return CURL_SEEKFUNC_OK;
}

// libcurl sends a request again by itself when a reused connection ends
// without an answer, but rewinds the body only if some of it was counted as
// written; a first write still blocked counts nothing, though the body was
// already read. So each attempt starts the body afresh.
int Transfer::onRequestStart(void* p, char*, char*, int, int) {
  // Aborting ends the transfer before the request goes out, so a body that cannot be rewound is
  // not sent from the middle.
  return onSeek(p, 0, SEEK_SET) == CURL_SEEKFUNC_OK ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

std::size_t Transfer::onHeader(char* buffer, std::size_t size, std::size_t count, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  std::size_t n = size * count;
  t.lastActivity = Clock::now();
  std::string_view line(buffer, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new head. After a 100 and then a 200, only the fields of the 200
  // remain.
  if (line.starts_with("HTTP/")) {
    std::size_t space = line.find(' ');
    int code = 0;
    if (space != std::string_view::npos) {
      // Reads up to three digits after the first space: in "HTTP/1.1 404 Not Found" the space is
      // at 8, and positions 9 to 11 give 404.
      for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
    }
    t.status = code;
    t.headers.clear();
    t.phase = TransferPhase::Sending;
  } else if (line.empty()) {
    // Interim 1xx heads are not final. The phase test keeps the blank line after a chunked body's
    // trailers from completing the head a second time.
    if (t.status >= 200 && t.phase == TransferPhase::Sending) t.headComplete();
  } else if ((line[0] == ' ' || line[0] == '\t') && !t.headers.empty()) {
    t.headers.back().second += " ";
    t.headers.back().second += trimmed(line);
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                           std::string(trimmed(line.substr(colon + 1))));
  }
  return n;
}

std::size_t Transfer::onWrite(char* buffer, std::size_t size, std::size_t count, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  std::size_t n = size * count;
  t.lastActivity = Clock::now();
  if (t.phase == TransferPhase::Sending) return n;
  if (t.location) {
    // The inner min keeps the unsigned subtraction from wrapping. With 1048000 bytes kept, room is
    // 576; the excess is dropped but still reported as taken, so the transfer can run to its end.
    std::size_t room = kMaxRedirectBody - std::min(kMaxRedirectBody, t.redirectBody.size());
    t.redirectBody.insert(t.redirectBody.end(), buffer, buffer + std::min(n, room));
    return n;
  }
  if (t.phase == TransferPhase::AwaitingResponse) {
    // Kept until the delegate decides; the loop pauses the transfer at the end
    // of this turn. Pausing here instead would have libcurl hold the rest of
    // what it decodes from the bytes at hand, unbounded by the answer bound.
    if (!t.tail) t.tail.emplace();
    if (t.tail->size() + n > URLSession::kMaxBufferedAnswerBytes) {
      // Returning 0 makes libcurl fail with a general write error, so the actual reason is kept in
      // writeError.
      t.writeError = URLSession::answerTooLargeError(t.request.url());
      return 0;
    }
    t.tail->insert(t.tail->end(), buffer, buffer + n);
    return n;
  }
  return t.deliver(reinterpret_cast<const std::uint8_t*>(buffer), n) ? n : 0;
}

void Transfer::headComplete() {
  phase = TransferPhase::Receiving;
  const URL& url = *request.url();
  // A redirect status without a usable http or https Location falls through and becomes the task's
  // ordinary answer. When location is set, the response stays unset and the delegate is not asked
  // here.
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    if (auto loc = headerValue(headers, "Location")) {
      auto target = URL::parse(trimmed(*loc), url);
      if (target && isHTTP(*target)) {
        location = std::move(target);
        redirectBody.clear();
        return;
      }
    }
  }
  // Set before the listener is told, so that it finds the response in place.
  setResponse(std::make_shared<const HTTPURLResponse>(url, status, headers));
  if (asksForResponse) listener.responseNeedsDecision(*this);
}

void Transfer::setResponse(std::shared_ptr<const HTTPURLResponse> answer) {
  response = std::move(answer);
  std::lock_guard lock(state->m);
  state->response = response;
  state->toReceive = response->expectedContentLength();
}

bool Transfer::deliver(const std::uint8_t* bytes, std::size_t n) {
  if (n == 0) return true;
  if (kind == URLSessionTask::Kind::Download) {
    std::size_t off = 0;
    // write() may take fewer bytes than offered, so the rest is offered again until all n are on
    // disk.
    while (off < n) {
      ssize_t w = ::write(downloadFd, bytes + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        writeError = urlError(URLError::kCannotWriteToFile, request.url());
        return false;
      }
      off += static_cast<std::size_t>(w);
    }
    pendingWritten += static_cast<std::int64_t>(n);
  } else {
    // Held in memory, here or by the delegate: the bound counts the bytes as
    // libcurl decodes them, so a compressed answer cannot get past it.
    if (static_cast<std::uint64_t>(receivedTotal) + n > URLSession::kMaxBufferedAnswerBytes) {
      writeError = URLSession::answerTooLargeError(request.url());
      return false;
    }
    // The bound above compares the running total, not the size of either buffer, so emptying
    // pendingData between turns does not make room for more.
    Data& kept = delegateStyle ? pendingData : collected;
    kept.insert(kept.end(), bytes, bytes + n);
  }
  receivedTotal += static_cast<std::int64_t>(n);
  progressDirty = true;
  return true;
}

// Needs location, so it may be called only for a hop that ended in a redirect.
URLRequest Transfer::proposeRedirect() {
  const URL& from = *request.url();
  redirectResponse = std::make_shared<const HTTPURLResponse>(from, status, headers);
  URLRequest proposed = request;
  proposed.setURL(*location);
  const std::string& method = request.httpMethod();
  // A POST answered with 302 turns into a GET without a body, while a PUT answered with 302, or
  // any method with 307 or 308, keeps its method and body.
  if ((status == 303 && method != "HEAD") ||
      ((status == 301 || status == 302) && method == "POST")) {
    proposed.setHTTPMethod("GET");
    proposed.setHTTPBody(std::nullopt);
    proposed.setBodyFilePath(std::nullopt);
    proposed.setValue(std::nullopt, "Content-Type");
    proposed.setValue(std::nullopt, "Content-Length");
  }
  if (originOf(from) != originOf(*location)) proposed.setValue(std::nullopt, "Authorization");
  return proposed;
}

ErrorPtr Transfer::refuseRedirect(const URLRequest& next) const {
  const URL& from = *request.url();
  // A request without a URL passes here, and prepareHop() then rejects it.
  if (!next.url()) return nullptr;
  const URL& to = *next.url();
  if (from.scheme() == "https" && to.scheme() != "https") {
    return urlError(URLError::kSecureConnectionRequired, request.url(),
                    "The server redirected the request to " + originOf(to) +
                        ", which is not secure; nothing was sent there.");
  }
  const std::string& method = next.httpMethod();
  // The request of an upload does not show its body, so the method and dropUploadBody decide. A
  // POST redirected by 307 from port 443 to 8443 of one host is refused; one that became a GET is
  // not.
  bool carriesBody = kind == URLSessionTask::Kind::Upload
                         ? !dropUploadBody && method != "GET" && method != "HEAD"
                         : next.httpBody() || next.bodyFilePath();
  if (carriesBody && originOf(from) != originOf(to)) {
    return urlError(URLError::kBadServerResponse, request.url(),
                    "The server redirected the request to another origin, " + originOf(to) +
                        "; its body was not sent there.");
  }
  return nullptr;
}

}  // namespace OrvantaPlatform
