#include "orvanta/testing/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "orvanta/platform/base/TextUtilities.h"
#include "orvanta/platform/storage/FileIO.h"

namespace OrvantaTesting {

using OrvantaPlatform::asciiLowercased;
using OrvantaPlatform::equalsIgnoringCase;
using OrvantaPlatform::trimmed;

namespace {

// Bounds the headers of one request taken together, as well as the buffering for a single line.
constexpr std::size_t kMaxHeadSize = 64 * 1024;
// Set as the send and the receive timeout of every accepted socket, so a silent client frees its
// thread after this long.
constexpr int kIdleSeconds = 30;

// Picks HTTP/1.1 when the client offers it. The list holds names with a length byte in front,
// hence the 8, and is static because the result may point into it after the return. Without a
// match the handshake goes on with no protocol chosen.
int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  // The result must be compared, since without an overlap SSL_select_next_proto still sets the
  // output, to a fallback that was not agreed.
  if (SSL_select_next_proto(&selected, outlen, kHTTP11, sizeof kHTTP11, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// An unlisted code still gets a well-formed line: 599 becomes "HTTP/1.1 599 Status".
std::string statusLine(int status) {
  const char* phrase = reasonPhrase(status);
  return "HTTP/1.1 " + std::to_string(status) + " " + (phrase ? phrase : "Status") + "\r\n";
}

}  // namespace

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 420:
      return "Enhance Your Calm";
    case 421:
      return "Misdirected Request";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return nullptr;
  }
}

// Returns the first match, and the pointer is good only while the list is unchanged.
const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

std::string HttpRequest::header(std::string_view name) const {
  const std::string* value = findHeader(headers, name);
  return value ? *value : std::string();
}

// Drops the port and lowers the case: "Example.com:443" gives "example.com". A bracketed IPv6
// address is cut after its bracket instead, since it holds colons itself: "[::1]:8080" gives
// "[::1]".
std::string HttpRequest::host() const {
  std::string host = header("Host");
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  return asciiLowercased(host);
}

// Replaces the first header of that name where it stands, so a later call overrides an earlier one
// instead of sending the name twice.
void HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (equalsIgnoringCase(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// One accepted connection. The socket is closed under the mutex so that
// stop() never shuts down a descriptor number that was already reused.
struct HttpServer::Connection {
  // Guards fd and ssl against interrupt(), which comes from the stopping thread. Reads and writes
  // do not hold it, or a blocked read would keep interrupt() from ending it.
  std::mutex mutex;
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buffer;  // received, not yet consumed

  ~Connection() { close(false); }

  // May be called repeatedly, and the destructor does so: what is already released is skipped.
  // SSL_free leaves the descriptor open, so it is closed separately.
  void close(bool graceful) {
    std::lock_guard lock(mutex);
    if (ssl) {
      if (graceful) SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  // Ends the connection after a refusal that may leave part of the request
  // unread: closing with unread bytes resets the connection, and the reset
  // can wipe the answer before the client reads it. So the sending side is
  // ended and what the client still sends is read and dropped, until it
  // closes, for at most a few seconds.
  void closeAfterDraining() {
    int socket = -1;
    {
      std::lock_guard lock(mutex);
      if (ssl) SSL_shutdown(ssl);
      if (fd >= 0) ::shutdown(fd, SHUT_WR);
      // The lock is given up before the wait so that interrupt() can still cut it short. The
      // copied number stays valid, because only this connection's own thread closes it.
      socket = fd;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char discard[16 * 1024];
    while (socket >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{socket, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      // Reads the raw socket past the TLS layer: the bytes are thrown away, so there is no need to
      // decrypt them.
      if (::recv(socket, discard, sizeof discard, 0) <= 0) break;
    }
    close(false);
  }

  // Wakes a thread blocked on the socket by making its reads and writes fail. It does not close
  // the descriptor, which the connection's thread may still be using.
  void interrupt() {
    std::lock_guard lock(mutex);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // Appends what arrives next; false at the end of the stream or on error.
  bool fill() {
    char chunk[16 * 1024];
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int, so a piece is capped at 1 MiB and the loop sends the rest.
      int n = SSL_write(ssl, data.data(),
                        static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line ending in CRLF, without it.
  std::optional<std::string> readLine(std::size_t limit) {
    while (true) {
      auto at = buffer.find("\r\n");
      if (at != std::string::npos) {
        std::string line = buffer.substr(0, at);
        buffer.erase(0, at + 2);
        return line;
      }
      // The limit is tested only before more is read, so the buffer can pass it by up to one chunk
      // of 16 KiB.
      if (buffer.size() > limit || !fill()) return std::nullopt;
    }
  }

  // Moves up to n bytes into out; false when the stream ends first.
  bool readExactly(std::size_t n, std::string& out) {
    while (buffer.size() < n) {
      if (!fill()) {
        out += buffer;
        buffer.clear();
        return false;
      }
    }
    // Only n bytes leave the buffer; what follows belongs to the next part of the stream, perhaps
    // the next request.
    out.append(buffer, 0, n);
    buffer.erase(0, n);
    return true;
  }
};

namespace {

// Collects a request body in memory or, once it passes kSpillSize, in a file
// of the spill folder (keeping its first kBodyPrefix bytes in memory too).
class BodySink {
 public:
  // Form and JSON bodies never spill, whatever their size: with spillDir_ left empty, add() keeps
  // them whole in memory.
  BodySink(HttpRequest& request, const std::string& spillDir) : request_(request) {
    std::string type = asciiLowercased(request.header("Content-Type"));
    bool structured = type.rfind("application/x-www-form-urlencoded", 0) == 0 ||
                      type.rfind("application/json", 0) == 0;
    if (!structured) spillDir_ = spillDir;
  }
  // The file goes unless a handler took it (clearing bodyFile).
  ~BodySink() {
    if (fd_ >= 0) ::close(fd_);
    if (!request_.bodyFile.empty()) ::unlink(request_.bodyFile.c_str());
  }
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // False when the file cannot be written.
  bool add(std::string_view data) {
    // Tested before the data is added, so the body in memory never grows past kSpillSize when
    // spilling is possible. Once the file is open, everything goes there.
    if (fd_ < 0 && !spillDir_.empty() &&
        request_.body.size() + data.size() > HttpRequest::kSpillSize) {
      if (!spill()) return false;
    }
    // Counts every byte received. After a spill the body holds only a prefix, so its size no
    // longer tells the length.
    request_.bodyLength += data.size();
    if (fd_ < 0) {
      request_.body.append(data);
      return true;
    }
    if (request_.body.size() < HttpRequest::kBodyPrefix) {
      request_.body.append(data.substr(0, HttpRequest::kBodyPrefix - request_.body.size()));
    }
    return OrvantaPlatform::writeAll(fd_, data);
  }

 private:
  bool spill() {
    std::string pattern = spillDir_ + "/body-XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) return false;
    // mkostemp has written the real name into the pattern. It is recorded before the first write
    // so that the destructor removes the file even if that write fails.
    request_.bodyFile = pattern;
    if (!OrvantaPlatform::writeAll(fd_, request_.body)) return false;
    if (request_.body.size() > HttpRequest::kBodyPrefix) {
      request_.body.resize(HttpRequest::kBodyPrefix);
    }
    return true;
  }

  HttpRequest& request_;
  std::string spillDir_;
  int fd_ = -1;
};

}  // namespace

HttpServer::HttpServer(HttpHandler handler, std::size_t maxBodySize, std::string spillDir)
    : handler_(std::move(handler)), maxBodySize_(maxBodySize), spillDir_(std::move(spillDir)) {}

// The threads must be joined before the context is freed, because each new connection makes its
// TLS session from it.
HttpServer::~HttpServer() {
  stop();
  if (context_) SSL_CTX_free(context_);
}

// Port 0 lets the system choose a free one, and port_ then holds the real number. The acceptor
// starts last, when everything it reads is in place.
bool HttpServer::start(const std::string& certificateChainPEM, const std::string& privateKeyPEM,
                       int port, std::string& error) {
  context_ = SSL_CTX_new(TLS_server_method());
  if (!context_) {
    error = "SSL_CTX_new failed";
    return false;
  }
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  SSL_CTX_set_mode(context_, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_alpn_select_cb(context_, selectHTTP11, nullptr);

  BIO* chain =
      BIO_new_mem_buf(certificateChainPEM.data(), static_cast<int>(certificateChainPEM.size()));
  // The first certificate in the text is the server's own and the rest form its chain. The context
  // takes its own reference to the first, so that one is freed here, but it takes over each extra
  // one, which is freed only when adding it fails.
  X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
  bool certOK = leaf && SSL_CTX_use_certificate(context_, leaf) == 1;
  X509_free(leaf);
  while (certOK) {
    X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
    if (!extra) break;
    if (SSL_CTX_add_extra_chain_cert(context_, extra) != 1) {
      X509_free(extra);
      certOK = false;
    }
  }
  BIO_free(chain);
  // The loop ends by failing to read one more certificate, which leaves an error in OpenSSL's
  // queue for this thread.
  ERR_clear_error();
  BIO* keyBio = BIO_new_mem_buf(privateKeyPEM.data(), static_cast<int>(privateKeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  bool keyOK =
      key && SSL_CTX_use_PrivateKey(context_, key) == 1 && SSL_CTX_check_private_key(context_) == 1;
  EVP_PKEY_free(key);
  if (!certOK || !keyOK) {
    error = "the server certificate or key was refused";
    return false;
  }

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Allows a restart on the same port while old connections still linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Gives stop() a descriptor to write to, so that the acceptor's poll returns at once instead of
  // at its timeout.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

// The order matters: set the flag, wake the waits, join the acceptor so that no worker can be
// added, and only then end the workers. The descriptors are closed last, when no thread polls
// them. A second call returns at once.
void HttpServer::stop() {
  {
    std::lock_guard lock(stopMutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  stopCondition_.notify_all();
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  reapWorkers(true);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

// Returns true when the whole time has passed and false when the server is stopping. The predicate
// also covers a stop that came before the wait began.
bool HttpServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stopMutex_);
  return !stopCondition_.wait_for(lock, d, [this] { return stopping_; });
}

// Joins the finished workers, or with all set interrupts and joins every one. They are moved to a
// local list first, so that the mutex is not held while a thread is joined.
void HttpServer::reapWorkers(bool all) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(workersMutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
        if (all) it->connection->interrupt();
        // The iterator steps on before its element moves to the other list; afterwards it would
        // walk that list instead.
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& worker : finished) worker.thread.join();
}

void HttpServer::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The one-second timeout lets finished workers be joined even when no new client comes.
    int ready = ::poll(fds, 2, 1000);
    {
      std::lock_guard lock(stopMutex_);
      if (stopping_) return;
    }
    reapWorkers(false);
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval idle{kIdleSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    // Sends small writes at once, so that the pieces of a trickled body are not held back and
    // merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    // Shared by the thread and its list entry. It is set as the thread's last step, so joining a
    // worker marked done hardly waits.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(workersMutex_);
    workers_.push_back(Worker{std::thread([this, connection, done] {
                                // A peer that went away must not kill the process.
                                sigset_t pipe;
                                sigemptyset(&pipe);
                                sigaddset(&pipe, SIGPIPE);
                                pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                                serve(*connection);
                                done->store(true);
                              }),
                              connection, done});
  }
}

void HttpServer::serve(Connection& connection) {
  {
    // Published under the mutex like every change to ssl, but the handshake runs outside it, so
    // that interrupt() can end a stalled one.
    std::lock_guard lock(connection.mutex);
    connection.ssl = SSL_new(context_);
    SSL_set_fd(connection.ssl, connection.fd);
  }
  if (SSL_accept(connection.ssl) != 1) {
    ERR_clear_error();
    connection.close(false);
    return;
  }
  // Each round is one request on a kept-alive connection. When serveOne returns false it has
  // already closed the connection.
  while (serveOne(connection)) {
  }
  ERR_clear_error();
}

// Handles one request from its first line to the end of the answer, and returns true only when the
// connection can take another. Each early exit goes through abandon or refuse, so the connection
// is closed on every false.
bool HttpServer::serveOne(Connection& c) {
  // The connection ends: without an answer, or after a bodiless refusal.
  auto abandon = [&c] {
    c.close(false);
    return false;
  };
  auto refuse = [&c](int status) {
    c.write(statusLine(status) + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    c.closeAfterDraining();
    return false;
  };

  // Request line and headers.
  std::optional<std::string> line;
  // Skips empty lines before the request line, which some clients send after a body.
  do {
    line = c.readLine(kMaxHeadSize);
    if (!line) return abandon();
  } while (line->empty());

  HttpRequest request;
  {
    std::string_view text = *line;
    // Method and target are split at the first and last space, so a target may hold spaces itself.
    // A line with no space or just one is refused with 400.
    auto sp1 = text.find(' ');
    auto sp2 = text.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return refuse(400);
    request.method = std::string(text.substr(0, sp1));
    request.target = std::string(text.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  std::size_t headSize = line->size();
  while (true) {
    auto headerLine = c.readLine(kMaxHeadSize);
    if (!headerLine) return abandon();
    if (headerLine->empty()) break;
    // Adds up the lines without their CRLF, so many short headers meet the same limit as one long
    // one.
    headSize += headerLine->size();
    if (headSize > kMaxHeadSize) return refuse(431);
    auto colon = headerLine->find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(
        std::string(trimmed(std::string_view(*headerLine).substr(0, colon))),
        std::string(trimmed(std::string_view(*headerLine).substr(colon + 1))));
  }
  std::string_view target = request.target;
  if (target.substr(0, 8) == "https://" || target.substr(0, 7) == "http://") {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));

  bool chunked = false;
  if (const std::string* te = findHeader(request.headers, "Transfer-Encoding")) {
    chunked = te->find("chunked") != std::string::npos;
  }
  std::size_t length = 0;
  // A chunked body carries its own sizes, so Content-Length is ignored beside it and the length
  // stays 0.
  if (const std::string* cl = findHeader(request.headers, "Content-Length"); cl && !chunked) {
    length = static_cast<std::size_t>(std::strtoull(cl->c_str(), nullptr, 10));
    request.announcedLength = length;
  }
  bool closeAfter = equalsIgnoringCase(request.header("Connection"), "close");
  // Refused on the announced length, before the client is told to continue and before the handler
  // sees anything. Chunked bodies are checked piece by piece below.
  if (length > maxBodySize_) return refuse(413);

  // Asked for before the body is read, because the plan can end the connection part-way through
  // it.
  HttpPlan plan = handler_.plan ? handler_.plan(request) : HttpPlan{};
  if (equalsIgnoringCase(request.header("Expect"), "100-continue") &&
      !c.write(statusLine(100) + "\r\n")) {
    return abandon();
  }

  // Body.
  BodySink sink(request, spillDir_);
  bool sinkFailed = false;
  // Moves the next n body bytes to the sink; false when the stream ends
  // first or the file cannot be written (sinkFailed).
  auto pump = [&](std::size_t n) {
    while (n > 0) {
      if (c.buffer.empty() && !c.fill()) return false;
      std::size_t take = std::min(n, c.buffer.size());
      if (!sink.add(std::string_view(c.buffer).substr(0, take))) {
        sinkFailed = true;
        return false;
      }
      c.buffer.erase(0, take);
      n -= take;
    }
    return true;
  };
  // Bypasses the sink: the part read stays in memory, cut to the limit, and the client gets no
  // answer. With a limit of 500 and an announced length of 1000, 500 bytes are kept. A chunked
  // body is taken raw here, with its size lines.
  if (plan.dropRequestAfter) {
    std::size_t limit = *plan.dropRequestAfter;
    if (chunked) {
      while (request.body.size() < limit && c.fill()) {
        request.body += c.buffer;
        c.buffer.clear();
      }
    } else {
      c.readExactly(std::min(limit, length), request.body);
    }
    if (request.body.size() > limit) request.body.resize(limit);
    request.bodyLength = request.body.size();
    if (handler_.dropped) handler_.dropped(request);
    return abandon();
  }
  if (chunked) {
    while (true) {
      auto sizeLine = c.readLine(1024);
      if (!sizeLine) return abandon();
      // The size is hexadecimal, and parsing stops at a chunk extension: "1a;x=y" is 26 bytes.
      std::size_t size = static_cast<std::size_t>(std::strtoull(sizeLine->c_str(), nullptr, 16));
      if (size == 0) {
        // Trailers up to the empty line.
        while (true) {
          auto trailer = c.readLine(kMaxHeadSize);
          if (!trailer) return abandon();
          if (trailer->empty()) break;
        }
        break;
      }
      // Written as a subtraction because adding a huge size could wrap round. It cannot go below
      // zero, since every earlier chunk passed this test: with a maximum of 100 and 60 received,
      // 40 passes and 41 is refused.
      if (size > maxBodySize_ - request.bodyLength) return refuse(413);
      std::string crlf;
      // Each chunk is followed by a CRLF that is not part of the body. A failure of the spill file
      // is the server's own and is answered with 500, while a stream that ended has nobody left to
      // answer.
      if (!pump(size) || !c.readExactly(2, crlf)) return sinkFailed ? refuse(500) : abandon();
    }
  } else if (length > 0 && !pump(length)) {
    return sinkFailed ? refuse(500) : abandon();
  }

  // Waits after the body is complete and before the handler runs, so a stop during the wait means
  // that the request is never handled.
  if (plan.delay.count() > 0 && !pause(plan.delay)) return abandon();
  HttpResponse response = handler_.handle(request, plan);

  std::string head = statusLine(response.status);
  // A length set by the handler is kept as it is; otherwise the body's size is sent, which the
  // client needs to find the next answer on the same connection.
  bool hasLength = false;
  for (const auto& [name, value] : response.headers) {
    if (equalsIgnoringCase(name, "Content-Length")) hasLength = true;
    head += name + ": " + value + "\r\n";
  }
  if (!hasLength) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (closeAfter) head += "Connection: close\r\n";
  head += "\r\n";
  // An answer to HEAD has the same headers, length included, but no body.
  bool withBody = request.method != "HEAD";

  // The head still announces the full length, so the client can tell that the answer was cut: 1000
  // bytes promised, 500 sent, then the connection closes without a TLS goodbye.
  if (response.dropAfter) {
    std::size_t cut = std::min(*response.dropAfter, response.body.size());
    c.write(head);
    if (withBody) c.write(std::string_view(response.body).substr(0, cut));
    return abandon();
  }
  if (!c.write(head)) return abandon();
  if (withBody && response.trickleChunk > 0) {
    std::string_view body = response.body;
    while (!body.empty()) {
      std::size_t n = std::min(response.trickleChunk, body.size());
      if (!c.write(body.substr(0, n))) return abandon();
      body.remove_prefix(n);
      // Pauses only between pieces, not after the last, which matches how the fault's time budget
      // is divided. Stopping the server ends the trickle at once.
      if (!body.empty() && !pause(response.trickleDelay)) return abandon();
    }
  } else if (withBody && !c.write(response.body)) {
    return abandon();
  }
  if (closeAfter) {
    // Ends the TLS session properly, so that the client can tell a complete answer from a broken
    // connection.
    c.close(true);
    return false;
  }
  return true;
}

}  // namespace OrvantaTesting
