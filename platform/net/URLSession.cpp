#include "platform/net/URLSession.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/system/SystemLog.h"
#include "platform/base/TextUtilities.h"

namespace OrvantaPlatform {
namespace {

using Clock = std::chrono::steady_clock;
using Disposition = URLSessionDelegate::ResponseDisposition;

constexpr int kMaxRedirects = 16;
constexpr std::size_t kMaxRedirectBody = 1 << 20;
constexpr std::size_t kEventsPerTurn = 64;
constexpr long kIdleCheckMillis = 50;

void logError(std::string_view message) {
  SystemLog::write("OrvantaPlatform", "URLSession", LogType::Error, message);
}

std::string describe(long code) {
  switch (code) {
    case URLError::kCancelled:
      return "cancelled";
    case URLError::kBadURL:
      return "bad URL";
    case URLError::kTimedOut:
      return "The request timed out.";
    case URLError::kUnsupportedURL:
      return "unsupported URL";
    case URLError::kCannotFindHost:
      return "A server with the specified hostname could not be found.";
    case URLError::kCannotConnectToHost:
      return "Could not connect to the server.";
    case URLError::kNetworkConnectionLost:
      return "The network connection was lost.";
    case URLError::kHTTPTooManyRedirects:
      return "too many HTTP redirects";
    case URLError::kBadServerResponse:
      return "bad server response";
    case URLError::kFileDoesNotExist:
      return "The file to upload does not exist.";
    case URLError::kDataLengthExceedsMaximum:
      return "resource exceeds maximum size";
    case URLError::kSecureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case URLError::kServerCertificateUntrusted:
      return "The certificate for this server is invalid.";
    case URLError::kCannotOpenFile:
      return "The file could not be opened.";
    case URLError::kCannotWriteToFile:
      return "The downloaded data could not be written.";
    default:
      return "unknown error";
  }
}

ErrorPtr urlError(long code, const std::optional<URL>& url,
                  std::optional<std::string> reason = {}) {
  std::map<std::string, std::string> info;
  if (url) info["NSErrorFailingURLStringKey"] = url->absoluteString();
  return makeError(Error::kURLErrorDomain, code, describe(code), std::move(reason),
                   std::move(info));
}

long mapCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return URLError::kCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return URLError::kCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return URLError::kTimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
      return URLError::kServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return URLError::kSecureConnectionFailed;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return URLError::kNetworkConnectionLost;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return URLError::kUnsupportedURL;
    case CURLE_URL_MALFORMAT:
      return URLError::kBadURL;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return URLError::kBadServerResponse;
    case CURLE_TOO_MANY_REDIRECTS:
      return URLError::kHTTPTooManyRedirects;
    case CURLE_FILESIZE_EXCEEDED:
      return URLError::kDataLengthExceedsMaximum;
    default:
      return URLError::kUnknown;
  }
}

bool isHTTP(const URL& url) {
  std::string s = url.scheme();
  return s == "http" || s == "https";
}

// "scheme://host:port", the unit of connection limits and of credentials.
std::string originOf(const URL& url) {
  std::string scheme = url.scheme();
  int port = url.port().value_or(scheme == "https" ? 443 : 80);
  return scheme + "://" + asciiLowercased(url.host().value_or("")) + ":" + std::to_string(port);
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

struct ObserverEntry {
  URLSessionTask::ProgressHandler handler;
  std::atomic<bool> live{true};
};

}  // namespace

struct URLSessionTask::Shared {
  mutable std::mutex m;
  State state = State::Suspended;
  bool started = false;
  std::optional<std::string> description;
  URLRequest current;
  std::shared_ptr<const HTTPURLResponse> response;
  ErrorPtr error;
  std::int64_t sent = 0, toSend = 0, received = 0, toReceive = -1;
  std::vector<std::shared_ptr<ObserverEntry>> observers;
  // Set when the task is made.
  URLSession::DataCompletion dataCompletion;
  URLSession::DownloadCompletion downloadCompletion;
  std::optional<std::string> uploadFile;
  std::shared_ptr<const Data> uploadData;

  bool hasCompletion() const { return dataCompletion || downloadCompletion; }
};

namespace {

class Observation final : public ProgressObservation {
 public:
  Observation(std::weak_ptr<URLSessionTask::Shared> shared, std::shared_ptr<ObserverEntry> entry)
      : shared_(std::move(shared)), entry_(std::move(entry)) {}
  ~Observation() override { invalidate(); }
  void invalidate() override {
    if (!entry_->live.exchange(false)) return;
    if (auto s = shared_.lock()) {
      std::lock_guard lock(s->m);
      std::erase(s->observers, entry_);
    }
  }

 private:
  std::weak_ptr<URLSessionTask::Shared> shared_;
  std::shared_ptr<ObserverEntry> entry_;
};

void notifyProgress(const URLSessionTaskPtr& task,
                    const std::shared_ptr<URLSessionTask::Shared>& shared) {
  std::vector<std::shared_ptr<ObserverEntry>> observers;
  {
    std::lock_guard lock(shared->m);
    observers = shared->observers;
  }
  if (observers.empty()) return;
  double fraction = task->fractionCompleted();
  for (auto& o : observers) {
    if (o->live) o->handler(fraction);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The transfer engine. Everything below that touches curl runs on the
// session's transfer thread; other threads talk to it through commands.

struct URLSession::Engine : std::enable_shared_from_this<URLSession::Engine> {
  struct Command {
    enum class Type {
      Start,
      Pause,
      Resume,
      Cancel,
      ResponseDecision,
      RedirectDecision,
      CheckInvalid
    };
    Type type;
    URLSessionTaskPtr task;
    URLSessionPtr session;
    Disposition disposition = Disposition::Allow;
    std::optional<URLRequest> redirect;
    std::uint64_t hop = 0;
  };

  struct Transfer {
    URLSessionTaskPtr task;
    URLSessionPtr session;
    std::shared_ptr<URLSessionTask::Shared> shared;
    Engine* engine = nullptr;
    URLSessionTask::Kind kind = URLSessionTask::Kind::Data;
    bool delegateStyle = true;
    URLRequest request;
    std::uint64_t hop = 0;
    int redirects = 0;
    Clock::time_point begun, lastActivity;
    Clock::duration idleTimeout{}, resourceTimeout{};

    // The current hop.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    bool inMulti = false;
    bool queued = false;
    std::string origin;
    bool dropUploadBody = false;
    int bodyFd = -1;
    std::shared_ptr<const Data> bodyData;
    bool hasBody = false;
    std::int64_t bodySize = 0, bodyOffset = 0;
    long lastOutq = -1;
    char errbuf[CURL_ERROR_SIZE] = {};

    // The answer of the current hop.
    int status = 0;
    HTTPHeaderFields headers;
    bool headersDone = false;
    bool redirect = false;
    std::optional<URL> location;
    Data redirectBody;
    std::shared_ptr<const HTTPURLResponse> response;
    std::shared_ptr<const HTTPURLResponse> redirectResponse;

    bool awaitingResponse = false;  // the delegate has not yet allowed the body
    bool awaitingRedirect = false;  // the delegate has not yet decided a redirect
    bool doneAwaitingResponse = false;
    std::optional<Data> tail;
    bool userPaused = false;
    bool deferred = false;  // suspended before it could start

    std::int64_t sentTotal = 0, pendingSent = 0, receivedTotal = 0, pendingWritten = 0;
    Data pendingData, collected;
    bool progressDirty = false;
    int downloadFd = -1;
    std::string downloadPath;
    bool readFailed = false, writeFailed = false;
  };

  Engine(const URLSessionConfiguration& config, DispatchQueuePtr queue)
      : delegateQueue(std::move(queue)),
        maxPerHost(std::max(1, config.httpMaximumConnectionsPerHost)),
        requestTimeout(config.timeoutIntervalForRequest),
        resourceTimeout(config.timeoutIntervalForResource),
        additionalHeaders(config.httpAdditionalHeaders) {
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(maxPerHost));
    // Keep finished connections for reuse; libcurl's default cache is small
    // enough that parallel requests would each pay a new TLS handshake.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
    readSettings();
  }

  ~Engine() {
    if (connectTo) curl_slist_free_all(connectTo);
  }

  void readSettings() {
    if (const char* v = std::getenv("ORVANTA_CONNECT_TO"); v && *v) {
      std::string_view rest(v);
      while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string entry(trimmed(rest.substr(0, comma)));
        if (!entry.empty()) connectTo = curl_slist_append(connectTo, entry.c_str());
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    if (const char* ca = std::getenv("ORVANTA_CA_FILE"); ca && *ca) {
      std::string extra;
      if (!readFile(ca, extra) || extra.empty()) {
        logError(std::string("cannot read the certificates of ORVANTA_CA_FILE at ") + ca);
        return;
      }
      std::string system;
      if (CURL* probe = curl_easy_init()) {
        char* path = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) {
          readFile(path, system);
        }
        curl_easy_cleanup(probe);
      }
      caBundle = system + "\n" + extra + "\n";
    }
  }

  // --- any thread ---------------------------------------------------------

  void start() {
    thread = std::thread([self = shared_from_this()] { self->run(); });
  }

  void shutdown() {
    {
      std::lock_guard lock(cmdM);
      stopping = true;
      if (multi && !stopped) curl_multi_wakeup(multi);
    }
    if (!thread.joinable()) return;
    if (std::this_thread::get_id() == thread.get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  void command(Command c) {
    std::lock_guard lock(cmdM);
    if (stopped) return;
    commands.push_back(std::move(c));
    curl_multi_wakeup(multi);
  }

  // Runs block on the delegate queue after every block posted before it.
  void post(DispatchQueue::Block block) {
    {
      std::lock_guard lock(evM);
      events.push_back(std::move(block));
      if (draining) return;
      draining = true;
    }
    delegateQueue->async([self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    for (std::size_t n = 0;; ++n) {
      DispatchQueue::Block block;
      {
        std::lock_guard lock(evM);
        if (events.empty()) {
          draining = false;
          return;
        }
        if (n == kEventsPerTurn) {
          // Give other work on a shared queue its turn.
          delegateQueue->async([self = shared_from_this()] { self->drain(); });
          return;
        }
        block = std::move(events.front());
        events.pop_front();
      }
      block();
    }
  }

  // --- transfer thread ----------------------------------------------------

  void run() {
    while (true) {
      std::vector<Command> batch;
      {
        std::lock_guard lock(cmdM);
        if (stopping) break;
        batch.swap(commands);
      }
      for (auto& c : batch) handle(c);
      batch.clear();

      int running = 0;
      curl_multi_perform(multi, &running);
      std::vector<std::pair<CURL*, CURLcode>> done;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) done.emplace_back(msg->easy_handle, msg->data.result);
      }
      for (auto& [easy, code] : done) {
        Transfer* t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
        if (t) onDone(*t, code);
      }
      checkTimeouts();
      for (auto& [id, t] : transfers) flush(*t);

      long wait = activeCount > 0 ? kIdleCheckMillis : 1000;
      long curlWait = -1;
      curl_multi_timeout(multi, &curlWait);
      if (curlWait >= 0) wait = std::min(wait, curlWait);
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }
    {
      std::lock_guard lock(cmdM);
      stopped = true;
      commands.clear();
    }
    for (auto& [id, t] : transfers) releaseHop(*t);
    transfers.clear();
    curl_multi_cleanup(multi);
    multi = nullptr;
  }

  Transfer* find(const URLSessionTaskPtr& task) {
    auto it = transfers.find(task->taskIdentifier());
    return it == transfers.end() ? nullptr : it->second.get();
  }

  void handle(Command& c) {
    using T = Command::Type;
    if (c.type == T::CheckInvalid) {
      checkInvalid();
      return;
    }
    if (c.type == T::Start) {
      startTransfer(std::move(c.task), std::move(c.session));
      return;
    }
    Transfer* t = find(c.task);
    switch (c.type) {
      case T::Cancel:
        if (t) {
          complete(*t, urlError(URLError::kCancelled, t->request.url()));
        } else {
          cancelUnstarted(c.task, std::move(c.session));
        }
        break;
      case T::Pause:
        if (t) {
          t->userPaused = true;
          updatePause(*t);
        }
        break;
      case T::Resume:
        if (t) {
          t->userPaused = false;
          t->lastActivity = Clock::now();
          if (t->deferred) {
            t->deferred = false;
            admit(*t);
          } else {
            updatePause(*t);
          }
        }
        break;
      case T::ResponseDecision:
        if (t && t->hop == c.hop) onResponseDecision(*t, c.disposition);
        break;
      case T::RedirectDecision:
        if (t && t->hop == c.hop) onRedirectDecision(*t, std::move(c.redirect));
        break;
      default:
        break;
    }
  }

  void startTransfer(URLSessionTaskPtr task, URLSessionPtr session) {
    auto owned = std::make_unique<Transfer>();
    Transfer& t = *owned;
    t.engine = this;
    t.kind = task->kind();
    t.shared = task->shared_;
    t.task = std::move(task);
    t.session = std::move(session);
    {
      std::lock_guard lock(t.shared->m);
      t.delegateStyle = !t.shared->hasCompletion();
      t.userPaused = t.shared->state == URLSessionTask::State::Suspended;
    }
    t.request = t.task->originalRequest();
    t.begun = t.lastActivity = Clock::now();
    double idle = t.request.hasTimeoutInterval() ? t.request.timeoutInterval() : requestTimeout;
    if (idle <= 0) idle = URLRequest::kDefaultTimeoutInterval;
    t.idleTimeout =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle));
    double total = resourceTimeout > 0 ? resourceTimeout : 7 * 24 * 3600;
    t.resourceTimeout =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(total));
    transfers[t.task->taskIdentifier()] = std::move(owned);

    if (t.kind == URLSessionTask::Kind::Download) {
      std::string path =
          (std::filesystem::temp_directory_path() / "orvanta-download-XXXXXX").string();
      int fd = mkostemp(path.data(), O_CLOEXEC);
      if (fd < 0) {
        complete(t, urlError(URLError::kCannotWriteToFile, t.request.url()));
        return;
      }
      t.downloadFd = fd;
      t.downloadPath = path;
    }
    if (ErrorPtr err = prepareHop(t)) {
      complete(t, err);
      return;
    }
    if (t.userPaused) {
      t.deferred = true;
    } else {
      admit(t);
    }
  }

  void cancelUnstarted(const URLSessionTaskPtr& task, URLSessionPtr session) {
    auto shared = task->shared_;
    ErrorPtr err = urlError(URLError::kCancelled, task->originalRequest().url());
    URLSession::DataCompletion dataDone;
    URLSession::DownloadCompletion downloadDone;
    {
      std::lock_guard lock(shared->m);
      if (shared->state == URLSessionTask::State::Completed) return;
      shared->state = URLSessionTask::State::Completed;
      shared->error = err;
      dataDone = std::move(shared->dataCompletion);
      downloadDone = std::move(shared->downloadCompletion);
    }
    post([session = std::move(session), task, err, dataDone = std::move(dataDone),
          downloadDone = std::move(downloadDone)] {
      if (dataDone) {
        dataDone(std::nullopt, nullptr, err);
      } else if (downloadDone) {
        downloadDone(std::nullopt, nullptr, err);
      } else if (auto d = session->delegate()) {
        d->didCompleteWithError(session, task, err);
      }
    });
    taskFinished(task->taskIdentifier());
  }

  // Checks the hop's request and opens its body.
  ErrorPtr prepareHop(Transfer& t) {
    const auto& url = t.request.url();
    if (!url) return urlError(URLError::kBadURL, url);
    if (!isHTTP(*url)) return urlError(URLError::kUnsupportedURL, url);
    if (url->host().value_or("").empty()) return urlError(URLError::kBadURL, url);
    for (const auto& [name, value] : t.request.allHTTPHeaderFields()) {
      bool badName = name.empty() || name.find_first_of(":\r\n \t", 0) != std::string::npos ||
                     name.find('\0') != std::string::npos;
      bool badValue =
          value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos;
      if (badName || badValue) {
        return urlError(URLError::kBadURL, url, "The header field \"" + name + "\" is malformed.");
      }
    }

    if (t.bodyFd >= 0) ::close(t.bodyFd);
    t.bodyFd = -1;
    t.bodyData.reset();
    t.hasBody = false;
    t.bodySize = t.bodyOffset = t.sentTotal = t.pendingSent = 0;

    std::optional<std::string> file;
    if (t.kind == URLSessionTask::Kind::Upload) {
      if (!t.dropUploadBody) {
        std::lock_guard lock(t.shared->m);
        file = t.shared->uploadFile;
        t.bodyData = t.shared->uploadData;
      }
    } else if (t.request.httpBody()) {
      t.bodyData = std::make_shared<const Data>(*t.request.httpBody());
    } else {
      file = t.request.bodyFilePath();
    }
    if (t.bodyData) {
      t.hasBody = true;
      t.bodySize = static_cast<std::int64_t>(t.bodyData->size());
    } else if (file) {
      int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return urlError(errno == ENOENT ? URLError::kFileDoesNotExist : URLError::kCannotOpenFile,
                        url, std::strerror(errno));
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return urlError(URLError::kCannotOpenFile, url, "not a regular file");
      }
      t.bodyFd = fd;
      t.hasBody = true;
      t.bodySize = st.st_size;
    }
    std::lock_guard lock(t.shared->m);
    t.shared->current = t.request;
    t.shared->sent = 0;
    t.shared->toSend = t.bodySize;
    return nullptr;
  }

  void admit(Transfer& t) {
    t.origin = originOf(*t.request.url());
    if (perOrigin[t.origin] < maxPerHost) {
      addToMulti(t);
    } else {
      t.queued = true;
      waiting[t.origin].push_back(t.task->taskIdentifier());
    }
  }

  void addToMulti(Transfer& t) {
    t.queued = false;
    if (!configure(t)) {
      failed.push_back(t.task->taskIdentifier());
      return;
    }
    curl_multi_add_handle(multi, t.easy);
    t.inMulti = true;
    ++perOrigin[t.origin];
    ++activeCount;
    t.lastActivity = Clock::now();
    t.lastOutq = -1;
  }

  // Frees the hop's curl handle and body, and lets a waiting transfer of the
  // same origin start.
  void releaseHop(Transfer& t) {
    if (t.inMulti) {
      curl_multi_remove_handle(multi, t.easy);
      t.inMulti = false;
      --perOrigin[t.origin];
      --activeCount;
    }
    if (t.easy) curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    if (t.headerList) curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
    if (t.bodyFd >= 0) ::close(t.bodyFd);
    t.bodyFd = -1;
    if (t.queued) {
      std::erase(waiting[t.origin], t.task->taskIdentifier());
      t.queued = false;
    }
  }

  void startWaiting() {
    for (auto& [origin, ids] : waiting) {
      while (!ids.empty() && perOrigin[origin] < maxPerHost) {
        auto id = ids.front();
        ids.pop_front();
        auto it = transfers.find(id);
        if (it != transfers.end() && it->second->queued) addToMulti(*it->second);
      }
    }
    auto ids = std::move(failed);
    failed.clear();
    for (auto id : ids) {
      auto it = transfers.find(id);
      if (it != transfers.end()) {
        complete(*it->second, urlError(URLError::kUnknown, it->second->request.url()));
      }
    }
  }

  bool configure(Transfer& t) {
    CURL* e = curl_easy_init();
    if (!e) return false;
    t.easy = e;
    const URLRequest& r = t.request;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, r.url()->absoluteString().c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);
    if (!caBundle.empty()) {
      curl_blob blob{caBundle.data(), caBundle.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }

    HTTPHeaderFields fields = r.allHTTPHeaderFields();
    for (const auto& [name, value] : additionalHeaders) {
      if (!headerValue(fields, name)) fields.emplace_back(name, value);
    }
    bool hasExpect = false, hasEncoding = false;
    for (const auto& [name, value] : fields) {
      // curl writes the length of the body it actually sends.
      if (equalsIgnoringCase(name, "Content-Length")) continue;
      if (equalsIgnoringCase(name, "Expect")) hasExpect = true;
      if (equalsIgnoringCase(name, "Accept-Encoding")) hasEncoding = true;
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    if (!hasExpect) t.headerList = curl_slist_append(t.headerList, "Expect:");
    if (!hasEncoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);

    const std::string& method = r.httpMethod();
    if (t.hasBody || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.bodySize));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Engine::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Engine::onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    t.status = 0;
    t.headers.clear();
    t.headersDone = false;
    t.redirect = false;
    t.location.reset();
    t.redirectBody.clear();
    t.errbuf[0] = 0;
    if (t.bodyFd >= 0) ::lseek(t.bodyFd, 0, SEEK_SET);
    t.bodyOffset = 0;
    return true;
  }

  // --- curl callbacks -----------------------------------------------------

  static std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* p) {
    auto& t = *static_cast<Transfer*>(p);
    std::size_t want = size * count;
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

  static int onSeek(void* p, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(p);
    if (origin != SEEK_SET || offset < 0 || offset > t.bodySize) return CURL_SEEKFUNC_FAIL;
    if (t.bodyFd >= 0 && ::lseek(t.bodyFd, offset, SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
    t.bodyOffset = offset;
    t.sentTotal = offset;
    return CURL_SEEKFUNC_OK;
  }

  static std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* p) {
    auto& t = *static_cast<Transfer*>(p);
    std::size_t n = size * count;
    t.lastActivity = Clock::now();
    std::string_view line(buffer, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      std::size_t space = line.find(' ');
      int code = 0;
      if (space != std::string_view::npos) {
        for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          code = code * 10 + (line[i] - '0');
        }
      }
      t.status = code;
      t.headers.clear();
      t.headersDone = false;
    } else if (line.empty()) {
      if (t.status >= 200 && !t.headersDone) {
        t.headersDone = true;
        t.engine->onHeadersComplete(t);
      }
    } else if ((line[0] == ' ' || line[0] == '\t') && !t.headers.empty()) {
      t.headers.back().second += " ";
      t.headers.back().second += trimmed(line);
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      t.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                             std::string(trimmed(line.substr(colon + 1))));
    }
    return n;
  }

  static std::size_t onWrite(char* buffer, std::size_t size, std::size_t count, void* p) {
    auto& t = *static_cast<Transfer*>(p);
    std::size_t n = size * count;
    t.lastActivity = Clock::now();
    if (!t.headersDone) return n;
    if (t.redirect) {
      std::size_t room = kMaxRedirectBody - std::min(kMaxRedirectBody, t.redirectBody.size());
      t.redirectBody.insert(t.redirectBody.end(), buffer, buffer + std::min(n, room));
      return n;
    }
    if (t.awaitingResponse) return CURL_WRITEFUNC_PAUSE;
    return t.engine->deliver(t, reinterpret_cast<const std::uint8_t*>(buffer), n) ? n : 0;
  }

  // --- delivery -----------------------------------------------------------

  bool deliver(Transfer& t, const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) return true;
    t.receivedTotal += static_cast<std::int64_t>(n);
    t.progressDirty = true;
    if (t.kind == URLSessionTask::Kind::Download) {
      std::size_t off = 0;
      while (off < n) {
        ssize_t w = ::write(t.downloadFd, bytes + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          t.writeFailed = true;
          return false;
        }
        off += static_cast<std::size_t>(w);
      }
      t.pendingWritten += static_cast<std::int64_t>(n);
    } else if (t.delegateStyle) {
      t.pendingData.insert(t.pendingData.end(), bytes, bytes + n);
    } else {
      t.collected.insert(t.collected.end(), bytes, bytes + n);
    }
    return true;
  }

  // Hands the progress and data gathered since the last turn to the
  // delegate queue.
  void flush(Transfer& t) {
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
      t.pendingData.clear();
    }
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
      std::lock_guard lock(t.shared->m);
      t.shared->sent = t.sentTotal;
      t.shared->received = t.receivedTotal;
      observed = !t.shared->observers.empty();
    }
    if (observed) post([task, shared = t.shared] { notifyProgress(task, shared); });
  }

  void onHeadersComplete(Transfer& t) {
    const URL& url = *t.request.url();
    if (t.status == 301 || t.status == 302 || t.status == 303 || t.status == 307 ||
        t.status == 308) {
      if (auto loc = headerValue(t.headers, "Location")) {
        auto target = URL::parse(trimmed(*loc), url);
        if (target && isHTTP(*target)) {
          t.redirect = true;
          t.location = std::move(target);
          t.redirectBody.clear();
          return;
        }
      }
    }
    t.response = std::make_shared<const HTTPURLResponse>(url, t.status, t.headers);
    {
      std::lock_guard lock(t.shared->m);
      t.shared->response = t.response;
      t.shared->toReceive = t.response->expectedContentLength();
    }
    if (t.delegateStyle && t.kind != URLSessionTask::Kind::Download) askResponse(t);
  }

  void askResponse(Transfer& t) {
    flush(t);
    t.awaitingResponse = true;
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Engine> engine = weak_from_this();
    auto task = t.task;
    URLSessionDelegate::ResponseCompletion completion = [engine, task, hop = t.hop,
                                                         once](Disposition d) {
      if (once->exchange(true)) return;
      if (auto e = engine.lock()) {
        Command c{Command::Type::ResponseDecision, task, nullptr};
        c.disposition = d;
        c.hop = hop;
        e->command(std::move(c));
      }
    };
    post([session = t.session, task, response = t.response, completion] {
      if (auto d = session->delegate()) {
        d->didReceiveResponse(session, task, *response, completion);
      } else {
        completion(Disposition::Allow);
      }
    });
  }

  void onResponseDecision(Transfer& t, Disposition d) {
    if (!t.awaitingResponse) return;
    t.awaitingResponse = false;
    if (d == Disposition::Cancel) {
      complete(t, urlError(URLError::kCancelled, t.request.url()));
      return;
    }
    t.lastActivity = Clock::now();
    if (t.tail) {
      Data tail = std::move(*t.tail);
      t.tail.reset();
      deliver(t, tail.data(), tail.size());
    }
    if (t.doneAwaitingResponse) {
      complete(t, nullptr);
    } else {
      updatePause(t);
    }
  }

  void updatePause(Transfer& t) {
    if (!t.inMulti) return;
    int mask = t.userPaused ? CURLPAUSE_ALL : t.awaitingResponse ? CURLPAUSE_RECV : CURLPAUSE_CONT;
    curl_easy_pause(t.easy, mask);
  }

  void onDone(Transfer& t, CURLcode code) {
    std::string curlMessage = t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(code);
    releaseHop(t);
    ErrorPtr err;
    if (t.readFailed) {
      err = urlError(URLError::kUnknown, t.request.url(), "The request body could not be read.");
    } else if (t.writeFailed) {
      err = urlError(URLError::kCannotWriteToFile, t.request.url());
    } else if (code != CURLE_OK) {
      err = urlError(mapCurlCode(code), t.request.url(), curlMessage);
    } else if (!t.headersDone) {
      err = urlError(URLError::kBadServerResponse, t.request.url());
    }
    if (err) {
      complete(t, err);
    } else if (t.redirect) {
      askRedirect(t);
    } else if (t.awaitingResponse) {
      t.doneAwaitingResponse = true;
    } else {
      complete(t, nullptr);
    }
  }

  void askRedirect(Transfer& t) {
    if (++t.redirects > kMaxRedirects) {
      complete(t, urlError(URLError::kHTTPTooManyRedirects, t.request.url()));
      return;
    }
    const URL& from = *t.request.url();
    t.redirectResponse = std::make_shared<const HTTPURLResponse>(from, t.status, t.headers);
    URLRequest proposed = t.request;
    proposed.setURL(*t.location);
    const std::string& method = t.request.httpMethod();
    if ((t.status == 303 && method != "HEAD") ||
        ((t.status == 301 || t.status == 302) && method == "POST")) {
      proposed.setHTTPMethod("GET");
      proposed.setHTTPBody(std::nullopt);
      proposed.setBodyFilePath(std::nullopt);
      proposed.setValue(std::nullopt, "Content-Type");
      proposed.setValue(std::nullopt, "Content-Length");
    }
    if (originOf(from) != originOf(*t.location)) proposed.setValue(std::nullopt, "Authorization");

    flush(t);
    t.awaitingRedirect = true;
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Engine> engine = weak_from_this();
    auto task = t.task;
    URLSessionDelegate::RedirectCompletion completion = [engine, task, hop = t.hop,
                                                         once](std::optional<URLRequest> next) {
      if (once->exchange(true)) return;
      if (auto e = engine.lock()) {
        Command c{Command::Type::RedirectDecision, task, nullptr};
        c.redirect = std::move(next);
        c.hop = hop;
        e->command(std::move(c));
      }
    };
    post([session = t.session, task, response = t.redirectResponse, proposed = std::move(proposed),
          completion]() mutable {
      if (auto d = session->delegate()) {
        d->willPerformHTTPRedirection(session, task, *response, std::move(proposed), completion);
      } else {
        completion(std::move(proposed));
      }
    });
  }

  void onRedirectDecision(Transfer& t, std::optional<URLRequest> next) {
    if (!t.awaitingRedirect) return;
    t.awaitingRedirect = false;
    t.lastActivity = Clock::now();
    if (!next) {
      // The redirect answer itself ends the task.
      t.redirect = false;
      t.response = t.redirectResponse;
      {
        std::lock_guard lock(t.shared->m);
        t.shared->response = t.response;
        t.shared->toReceive = t.response->expectedContentLength();
      }
      Data body = std::move(t.redirectBody);
      t.redirectBody.clear();
      if (t.delegateStyle && t.kind != URLSessionTask::Kind::Download) {
        t.tail = std::move(body);
        t.doneAwaitingResponse = true;
        askResponse(t);
      } else {
        bool ok = deliver(t, body.data(), body.size());
        complete(t, ok ? nullptr : urlError(URLError::kCannotWriteToFile, t.request.url()));
      }
      return;
    }
    const URL& from = *t.request.url();
    if (next->url() && originOf(from) != originOf(*next->url()) &&
        next->value("Authorization") == t.request.value("Authorization")) {
      // Credentials meant for one host never travel to another.
      next->setValue(std::nullopt, "Authorization");
    }
    const std::string& method = next->httpMethod();
    if (method == "GET" || method == "HEAD") t.dropUploadBody = true;
    t.request = std::move(*next);
    ++t.hop;
    if (ErrorPtr err = prepareHop(t)) {
      complete(t, err);
      return;
    }
    admit(t);
  }

  void checkTimeouts() {
    auto now = Clock::now();
    std::vector<std::int64_t> expired;
    for (auto& [id, tp] : transfers) {
      Transfer& t = *tp;
      if (now - t.begun > t.resourceTimeout) {
        expired.push_back(id);
        continue;
      }
      if (!t.inMulti || t.userPaused || t.awaitingResponse) continue;
      // Bytes leaving the socket's send queue count as movement, so a slow
      // but steady peer keeps an upload alive after curl has handed over
      // its last bytes.
      curl_socket_t sock = socketOf(t);
      if (sock != CURL_SOCKET_BAD) {
        int outq = 0;
        if (::ioctl(sock, TIOCOUTQ, &outq) == 0) {
          if (t.lastOutq >= 0 && outq != t.lastOutq) t.lastActivity = now;
          t.lastOutq = outq;
        }
      }
      if (now - t.lastActivity > t.idleTimeout) expired.push_back(id);
    }
    for (auto id : expired) {
      auto it = transfers.find(id);
      if (it != transfers.end()) {
        complete(*it->second, urlError(URLError::kTimedOut, it->second->request.url()));
      }
    }
    startWaiting();
  }

  // The socket of the transfer's connection, found by its local port among
  // the sockets this engine opened.
  curl_socket_t socketOf(Transfer& t) {
    long localPort = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_LOCAL_PORT, &localPort) != CURLE_OK || localPort <= 0)
      return CURL_SOCKET_BAD;
    for (auto& [fd, port] : sockets) {
      if (port == 0) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
          if (addr.ss_family == AF_INET) {
            port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
          } else if (addr.ss_family == AF_INET6) {
            port = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
          }
        }
      }
      if (port == localPort) return fd;
    }
    return CURL_SOCKET_BAD;
  }

  static curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* address) {
    auto* engine = static_cast<Engine*>(p);
    curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) engine->sockets[fd] = 0;
    return fd;
  }

  static int onCloseSocket(void* p, curl_socket_t fd) {
    static_cast<Engine*>(p)->sockets.erase(fd);
    return ::close(fd);
  }

  // Ends the transfer: hands its outcome to the delegate queue and forgets
  // it. t is gone afterwards.
  void complete(Transfer& t, ErrorPtr err) {
    flush(t);
    releaseHop(t);
    if (t.downloadFd >= 0) ::close(t.downloadFd);
    t.downloadFd = -1;
    std::optional<URL> location;
    std::string path = t.downloadPath;
    if (!path.empty()) {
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
      std::lock_guard lock(t.shared->m);
      t.shared->state = URLSessionTask::State::Completed;
      t.shared->error = err;
      t.shared->response = t.response;
      t.shared->sent = t.sentTotal;
      t.shared->received = t.receivedTotal;
      dataDone = std::move(t.shared->dataCompletion);
      downloadDone = std::move(t.shared->downloadCompletion);
    }
    auto id = t.task->taskIdentifier();
    post([session = std::move(t.session), task = t.task, shared = t.shared, err,
          response = t.response, data = std::move(t.collected), dataDone = std::move(dataDone),
          downloadDone = std::move(downloadDone), location, path]() mutable {
      notifyProgress(task, shared);
      if (dataDone) {
        dataDone(err ? std::nullopt : std::optional<Data>(std::move(data)), response, err);
      } else if (downloadDone) {
        downloadDone(location, response, err);
      } else if (auto d = session->delegate()) {
        if (location) d->didFinishDownloadingTo(session, task, *location);
        d->didCompleteWithError(session, task, err);
      }
      if (!path.empty()) ::unlink(path.c_str());
    });
    transfers.erase(id);
    taskFinished(id);
  }

  void taskFinished(std::int64_t id) {
    {
      std::lock_guard lock(tableM);
      tasks.erase(id);
    }
    checkInvalid();
  }

  void checkInvalid() {
    URLSessionPtr holder;
    {
      std::lock_guard lock(tableM);
      if (!invalidated || !tasks.empty() || invalidNotified) return;
      invalidNotified = true;
      holder = std::move(invalidationHolder);
    }
    if (!holder) return;
    post([holder = std::move(holder)] {
      if (auto d = holder->delegate()) d->didBecomeInvalid(holder, nullptr);
    });
  }

  // Fixed at creation.
  DispatchQueuePtr delegateQueue;
  const int maxPerHost;
  const double requestTimeout;
  const double resourceTimeout;
  const HTTPHeaderFields additionalHeaders;
  curl_slist* connectTo = nullptr;
  std::string caBundle;

  // Commands, guarded by cmdM.
  std::mutex cmdM;
  std::vector<Command> commands;
  bool stopping = false;
  bool stopped = false;
  CURLM* multi = nullptr;
  std::thread thread;

  // The delegate queue's events, guarded by evM.
  std::mutex evM;
  std::deque<DispatchQueue::Block> events;
  bool draining = false;

  // Tasks not yet completed, guarded by tableM.
  std::mutex tableM;
  std::map<std::int64_t, URLSessionTaskPtr> tasks;
  std::int64_t nextId = 1;
  bool invalidated = false;
  bool invalidNotified = false;
  URLSessionPtr invalidationHolder;

  // Transfer-thread state.
  std::map<std::int64_t, std::unique_ptr<Transfer>> transfers;
  std::map<std::string, int> perOrigin;
  std::map<std::string, std::deque<std::int64_t>> waiting;
  std::vector<std::int64_t> failed;
  int activeCount = 0;
  std::map<curl_socket_t, long> sockets;  // opened by curl for us: fd to local port
};

// ---------------------------------------------------------------------------

URLSessionConfiguration URLSessionConfiguration::background(std::string identifier) {
  URLSessionConfiguration c;
  c.identifier = std::move(identifier);
  return c;
}

void URLSessionDelegate::didBecomeInvalid(const URLSessionPtr&, const ErrorPtr&) {}
void URLSessionDelegate::didFinishEventsForBackgroundSession(const URLSessionPtr&) {}
void URLSessionDelegate::willPerformHTTPRedirection(const URLSessionPtr&, const URLSessionTaskPtr&,
                                                    const HTTPURLResponse&, URLRequest newRequest,
                                                    RedirectCompletion completion) {
  completion(std::move(newRequest));
}
void URLSessionDelegate::didSendBodyData(const URLSessionPtr&, const URLSessionTaskPtr&,
                                         std::int64_t, std::int64_t, std::int64_t) {}
void URLSessionDelegate::didCompleteWithError(const URLSessionPtr&, const URLSessionTaskPtr&,
                                              const ErrorPtr&) {}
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

// ---------------------------------------------------------------------------

URLSessionTask::URLSessionTask(std::int64_t id, Kind kind, URLRequest request,
                               std::weak_ptr<URLSession> session)
    : id_(id),
      kind_(kind),
      original_(std::move(request)),
      session_(std::move(session)),
      shared_(std::make_shared<Shared>()) {
  shared_->current = original_;
}

URLSessionTask::~URLSessionTask() = default;

URLSessionTask::State URLSessionTask::state() const {
  std::lock_guard lock(shared_->m);
  return shared_->state;
}

std::optional<std::string> URLSessionTask::taskDescription() const {
  std::lock_guard lock(shared_->m);
  return shared_->description;
}

void URLSessionTask::setTaskDescription(std::optional<std::string> description) {
  std::lock_guard lock(shared_->m);
  shared_->description = std::move(description);
}

URLRequest URLSessionTask::currentRequest() const {
  std::lock_guard lock(shared_->m);
  return shared_->current;
}

std::shared_ptr<const HTTPURLResponse> URLSessionTask::response() const {
  std::lock_guard lock(shared_->m);
  return shared_->response;
}

ErrorPtr URLSessionTask::error() const {
  std::lock_guard lock(shared_->m);
  return shared_->error;
}

std::int64_t URLSessionTask::countOfBytesSent() const {
  std::lock_guard lock(shared_->m);
  return shared_->sent;
}

std::int64_t URLSessionTask::countOfBytesExpectedToSend() const {
  std::lock_guard lock(shared_->m);
  return shared_->toSend;
}

std::int64_t URLSessionTask::countOfBytesReceived() const {
  std::lock_guard lock(shared_->m);
  return shared_->received;
}

std::int64_t URLSessionTask::countOfBytesExpectedToReceive() const {
  std::lock_guard lock(shared_->m);
  return shared_->toReceive;
}

double URLSessionTask::fractionCompleted() const {
  std::lock_guard lock(shared_->m);
  if (shared_->state == State::Completed && !shared_->error) return 1.0;
  if (kind_ == Kind::Upload) {
    return shared_->toSend > 0 ? std::min(1.0, static_cast<double>(shared_->sent) /
                                                   static_cast<double>(shared_->toSend))
                               : 0.0;
  }
  return shared_->toReceive > 0 ? std::min(1.0, static_cast<double>(shared_->received) /
                                                    static_cast<double>(shared_->toReceive))
                                : 0.0;
}

std::unique_ptr<ProgressObservation> URLSessionTask::observeProgress(ProgressHandler handler) {
  auto entry = std::make_shared<ObserverEntry>();
  entry->handler = std::move(handler);
  {
    std::lock_guard lock(shared_->m);
    shared_->observers.push_back(entry);
  }
  return std::make_unique<Observation>(shared_, std::move(entry));
}

void URLSessionTask::resume() {
  auto session = session_.lock();
  if (!session) return;
  using T = URLSession::Engine::Command::Type;
  std::lock_guard lock(shared_->m);
  if (shared_->state != State::Suspended) return;
  shared_->state = State::Running;
  bool first = !shared_->started;
  shared_->started = true;
  session->engine_->command({first ? T::Start : T::Resume, shared_from_this(), session});
}

void URLSessionTask::suspend() {
  auto session = session_.lock();
  if (!session) return;
  using T = URLSession::Engine::Command::Type;
  std::lock_guard lock(shared_->m);
  if (shared_->state != State::Running) return;
  shared_->state = State::Suspended;
  session->engine_->command({T::Pause, shared_from_this(), nullptr});
}

void URLSessionTask::cancel() {
  auto session = session_.lock();
  if (!session) return;
  using T = URLSession::Engine::Command::Type;
  std::lock_guard lock(shared_->m);
  if (shared_->state != State::Running && shared_->state != State::Suspended) return;
  shared_->state = State::Canceling;
  session->engine_->command({T::Cancel, shared_from_this(), session});
}

// ---------------------------------------------------------------------------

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

[[maybe_unused]] const bool kTLSInitializedAtLoad = (initializeTLSWithoutExitCleanup(), true);

}  // namespace

URLSession::~URLSession() {
  if (engine_) engine_->shutdown();
}

URLSessionPtr URLSession::make(URLSessionConfiguration configuration,
                               std::weak_ptr<URLSessionDelegate> delegate,
                               DispatchQueuePtr delegateQueue) {
  static std::once_flag curlReady;
  std::call_once(curlReady, [] {
    initializeTLSWithoutExitCleanup();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  if (!delegateQueue) delegateQueue = DispatchQueue::makeSerial("com.orvanta.URLSession.delegate");
  URLSessionPtr session(
      new URLSession(std::move(configuration), std::move(delegate), std::move(delegateQueue)));
  session->engine_ = std::make_shared<Engine>(session->configuration_, session->delegateQueue_);
  session->engine_->start();
  return session;
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
  return delegate_.lock();
}

URLSessionTaskPtr URLSession::addTask(URLSessionTask::Kind kind, URLRequest request) {
  std::lock_guard lock(engine_->tableM);
  if (engine_->invalidated) return nullptr;
  auto id = engine_->nextId++;
  URLSessionTaskPtr task(new URLSessionTask(id, kind, std::move(request), weak_from_this()));
  engine_->tasks[id] = task;
  return task;
}

URLSessionTaskPtr URLSession::dataTask(URLRequest request, DataCompletion completion) {
  auto task = addTask(URLSessionTask::Kind::Data, std::move(request));
  if (task) {
    std::lock_guard lock(task->shared_->m);
    task->shared_->dataCompletion = std::move(completion);
  }
  return task;
}

URLSessionTaskPtr URLSession::uploadTask(URLRequest request, const URL& fromFile,
                                         DataCompletion completion) {
  auto task = addTask(URLSessionTask::Kind::Upload, std::move(request));
  if (task) {
    std::lock_guard lock(task->shared_->m);
    task->shared_->dataCompletion = std::move(completion);
    task->shared_->uploadFile = fromFile.path();
  }
  return task;
}

URLSessionTaskPtr URLSession::uploadTask(URLRequest request, Data fromData,
                                         DataCompletion completion) {
  auto task = addTask(URLSessionTask::Kind::Upload, std::move(request));
  if (task) {
    std::lock_guard lock(task->shared_->m);
    task->shared_->dataCompletion = std::move(completion);
    task->shared_->uploadData = std::make_shared<const Data>(std::move(fromData));
  }
  return task;
}

URLSessionTaskPtr URLSession::downloadTask(URLRequest request, DownloadCompletion completion) {
  auto task = addTask(URLSessionTask::Kind::Download, std::move(request));
  if (task) {
    std::lock_guard lock(task->shared_->m);
    task->shared_->downloadCompletion = std::move(completion);
  }
  return task;
}

void URLSession::getAllTasks(std::function<void(std::vector<URLSessionTaskPtr>)> completion) {
  std::vector<URLSessionTaskPtr> list;
  {
    std::lock_guard lock(engine_->tableM);
    for (auto& [id, task] : engine_->tasks) list.push_back(task);
  }
  engine_->post([completion = std::move(completion), list = std::move(list)]() mutable {
    std::erase_if(list, [](const URLSessionTaskPtr& t) {
      return t->state() == URLSessionTask::State::Completed;
    });
    completion(std::move(list));
  });
}

void URLSession::finishTasksAndInvalidate() {
  {
    std::lock_guard lock(engine_->tableM);
    if (engine_->invalidated) return;
    engine_->invalidated = true;
    engine_->invalidationHolder = shared_from_this();
  }
  engine_->command({Engine::Command::Type::CheckInvalid, nullptr, nullptr});
}

void URLSession::invalidateAndCancel() {
  std::vector<URLSessionTaskPtr> outstanding;
  {
    std::lock_guard lock(engine_->tableM);
    if (engine_->invalidated) return;
    engine_->invalidated = true;
    engine_->invalidationHolder = shared_from_this();
    for (auto& [id, task] : engine_->tasks) outstanding.push_back(task);
  }
  for (auto& task : outstanding) task->cancel();
  engine_->command({Engine::Command::Type::CheckInvalid, nullptr, nullptr});
}

}  // namespace OrvantaPlatform
