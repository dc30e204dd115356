#pragma once

// A small HTTPS/1.1 server over OpenSSL for the emulator: one thread per
// connection, keep-alive, Content-Length and chunked request bodies (large
// ones streamed to a file), "Expect: 100-continue", header order kept as
// received, and the delivery quirks that faults need (delays, a dropped
// connection, a trickled body).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "orvanta/testing/Emulator.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace OrvantaTesting {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First header of that name, compared without case, or nullptr.
const std::string* findHeader(const HeaderList& headers, std::string_view name);
// The standard reason phrase of a status, or nullptr for one not listed.
const char* reasonPhrase(int status);

struct HttpRequest {
  std::string method;
  std::string target;  // request target as sent
  std::string path;    // target up to '?', still percent-encoded
  std::string query;   // after '?'
  HeaderList headers;
  // The body; when it went to bodyFile, its first kBodyPrefix bytes.
  std::string body;
  // A body above kSpillSize (but for form and JSON bodies) is written to
  // this file, which is removed after the answer unless the handler took it.
  std::string bodyFile;
  std::size_t bodyLength = 0;       // the whole body's length
  std::size_t announcedLength = 0;  // Content-Length, when given

  static constexpr std::size_t kSpillSize = 8u << 20;
  static constexpr std::size_t kBodyPrefix = 1u << 20;

  std::string header(std::string_view name) const;
  // Host header in lower case without its port.
  std::string host() const;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Close the connection after this many body bytes.
  std::optional<std::size_t> dropAfter;
  // Send the body in pieces of this size with a pause between them.
  std::size_t trickleChunk = 0;
  std::chrono::milliseconds trickleDelay{0};

  void setHeader(std::string name, std::string value);
};

// Decided from the request head, before the body is read.
struct HttpPlan {
  // Read this many body bytes, then close without answering.
  std::optional<std::size_t> dropRequestAfter;
  // Wait this long after the body, before handling.
  std::chrono::milliseconds delay{0};
  std::optional<Fault> fault;
};

struct HttpHandler {
  std::function<HttpPlan(const HttpRequest& head)> plan;
  std::function<HttpResponse(HttpRequest& request, const HttpPlan& plan)> handle;
  // A request whose connection was dropped on purpose; its body is partial.
  std::function<void(const HttpRequest& partial)> dropped;
};

class HttpServer {
 public:
  // Bodies above maxBodySize are refused with 413; large ones are streamed
  // to files in spillDir.
  HttpServer(HttpHandler handler, std::size_t maxBodySize, std::string spillDir);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on 127.0.0.1:port (0: any free port).
  bool start(const std::string& certificateChainPEM, const std::string& privateKeyPEM, int port,
             std::string& error);
  void stop();
  int port() const { return port_; }
  // Waits up to d; false when the server stops meanwhile.
  bool pause(std::chrono::milliseconds d);

 private:
  struct Connection;
  struct Worker {
    std::thread thread;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void acceptLoop();
  void serve(Connection& connection);
  bool serveOne(Connection& connection);
  void reapWorkers(bool all);

  HttpHandler handler_;
  std::size_t maxBodySize_;
  std::string spillDir_;
  SSL_CTX* context_ = nullptr;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex workersMutex_;
  std::list<Worker> workers_;
  std::mutex stopMutex_;
  std::condition_variable stopCondition_;
  bool stopping_ = false;
};

}  // namespace OrvantaTesting
