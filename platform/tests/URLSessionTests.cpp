/*
 * Exercises URLSession against real servers on the loopback address: transfers, errors,
 * cancelling, time-outs, redirects, certificate trust, size bounds and session lifetime.
 * TestServer answers on its own threads and logs what arrived, Pending turns a completion handler
 * into something a test can wait for, and Recorder keeps the delegate's events in order. A typical
 * test builds a request, resumes the task, waits for the outcome and then compares it with the
 * server's log. Stalling routes and polling conditions fix the moment at which a test acts.
 */
#include "orvanta/platform/net/URLSession.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "orvanta/testing/Matchers.h"
#include "orvanta/testing/TestSupport.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaPlatform;
using namespace std::chrono_literals;
using OrvantaTesting::ScopedEnv;
using OrvantaTesting::TempDir;

namespace {

// A bad address is recorded as a test failure, and a harmless file URL is returned so that the
// caller can go on without handling an empty optional.
URL url(const std::string& text) {
  auto u = URL::parse(text);
  if (!u) ADD_FAILURE() << "does not parse: " << text;
  return u ? *u : URL::fileURL("/");
}

// The server's note of one request. It keeps the size of the body and not its bytes, so logging a
// 256 MiB upload costs next to nothing.
struct SeenRequest {
  std::string method, path;
  httplib::Headers headers;
  std::size_t bodySize = 0;
};

// Compresses a run of zero bytes without ever holding the run in memory. Adding 16 to the window
// bits makes zlib write a gzip wrapper in place of its own. The result is empty if zlib cannot be
// set up.
std::string gzippedZeros(std::size_t size) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  std::vector<unsigned char> zeros(1 << 20), out(1 << 16);
  std::string gzipped;
  // Feeds one mebibyte per round from the same zero block. For 32 MiB that makes 32 rounds; the
  // last one brings left to 0 and passes Z_FINISH, without which the gzip trailer would be
  // missing.
  for (std::size_t left = size;;) {
    const std::size_t step = std::min(left, zeros.size());
    left -= step;
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(step);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int status;
    // A completely filled output buffer means that deflate may have more to give, so it is called
    // again until some room is left over. By then the round's input is used up.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      status = deflate(&z, flush);
      gzipped.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (status == Z_STREAM_END || left == 0) break;
  }
  deflateEnd(&z);
  return gzipped;
}

// An HTTP(S) server on 127.0.0.1 with the routes the tests need. It listens
// from construction; stalling routes wait at a gate that opens at the end.
class TestServer {
 public:
  TestServer() : server_(std::make_unique<httplib::Server>()) { start(); }
  TestServer(const std::string& cert, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
    // Runs after server_ exists, because start() registers the routes on it; the plain and the TLS
    // server share those routes.
    start();
  }
  // The order matters. A handler still waiting at the gate would keep the server from finishing,
  // so the gate opens first; then the listening ends, and the thread is joined before the members
  // it uses are destroyed.
  ~TestServer() {
    openGate();
    server_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  // The address for the plain server. Tests that use a certificate build their https address from
  // port().
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int hits() const { return hits_; }
  int maxConcurrent() const { return maxConcurrent_; }
  std::size_t discarded() const { return discarded_; }

  // Returns a copy, since handler threads may append to the list while the caller looks at it.
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(m_);
    return seen_;
  }
  // Searches from the newest entry, so a test that sends several requests to one path gets the
  // latest.
  std::optional<SeenRequest> last(const std::string& path) const {
    std::lock_guard lock(m_);
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
      if (it->path == path) return *it;
    }
    return std::nullopt;
  }
  // The gate is not closed again: later requests to a stalling route pass straight through.
  void openGate() {
    std::lock_guard lock(m_);
    gateOpen_ = true;
    gate_.notify_all();
  }

 private:
  // The stalling routes call this before they wait, so hits() tells a test that a request has
  // arrived although no answer was sent.
  void record(const httplib::Request& req, std::size_t bodySize) {
    std::lock_guard lock(m_);
    seen_.push_back({req.method, req.path, req.headers, bodySize});
    ++hits_;
  }
  void waitAtGate() {
    std::unique_lock lock(m_);
    // The predicate covers a gate that is already open and wake-ups without cause. After ten
    // seconds the handler answers anyway, so a forgotten gate delays a test but does not hang it.
    gate_.wait_for(lock, 10s, [&] { return gateOpen_; });
  }

  void start() {
    auto& s = *server_;
    // A connection kept open without a request gives its worker free after one second.
    s.set_keep_alive_timeout(1);
    // A small receive buffer keeps a slow reader's pace visible to the sender.
    s.set_socket_options([](int sock) {
      // These are set on the listening socket, and the connections accepted from it inherit the
      // receive buffer size.
      int one = 1, small = 16 * 1024;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    });
    s.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      record(req, 0);
      res.set_header("X-Test", "1");
      res.set_content("hello", "text/plain; charset=utf-8");
    });
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      record(req, req.body.size());
      res.set_content(req.body, "application/octet-stream");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    // The query steers the answer: "to" is the target and "code" the status, 302 when absent. The
    // body "moved" lets a test recognise the redirect answer itself when the redirect is refused.
    auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
      record(req, req.body.size());
      int code = req.has_param("code") ? std::stoi(req.get_param_value("code")) : 302;
      res.set_redirect(req.get_param_value("to"), code);
      res.set_content("moved", "text/plain");
    };
    s.Get("/redirect", redirect);
    s.Post("/redirect", redirect);
    s.Put("/redirect", redirect);
    s.Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
      record(req, 0);
      std::size_t size = std::stoul(req.get_param_value("size"));
      // The body is produced in pieces of at most 64 KiB as the client takes them, so an answer of
      // more than 32 MiB is not held by the server, which runs in the same process.
      res.set_content_provider(size, "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::string chunk(std::min<std::size_t>(length, 1 << 16), 'z');
                                 (void)offset;
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
    // size zero bytes, gzip-compressed: about a thousandth of that is sent.
    s.Get("/gzip", [this](const httplib::Request& req, httplib::Response& res) {
      record(req, 0);
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzippedZeros(std::stoul(req.get_param_value("size"))),
                      "application/octet-stream");
    });
    s.Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      record(req, 0);
      waitAtGate();
      res.set_content("late", "text/plain");
    });
    s.Get("/concurrent", [this](const httplib::Request& req, httplib::Response& res) {
      record(req, 0);
      // Raises the maximum without a lock. If another handler changed it in between, the exchange
      // fails and reloads seen, and the loop ends as soon as the stored maximum is at least now.
      int now = ++concurrent_;
      int seen = maxConcurrent_;
      while (now > seen && !maxConcurrent_.compare_exchange_weak(seen, now)) {
      }
      // Holding each request for a while makes requests that are sent together overlap, so that
      // the maximum means something.
      std::this_thread::sleep_for(100ms);
      --concurrent_;
      res.set_content("ok", "text/plain");
    });
    // Builds a handler that takes the body in pieces and counts them without storing any. The
    // request is recorded after the body was read, so for these routes hits() rises at the end and
    // not at the arrival.
    auto reading = [this](bool slow) {
      return [this, slow](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
        std::size_t total = 0;
        reader([&](const char*, std::size_t n) {
          total += n;
          // The pause applies to each piece, so the transfer moves steadily but slowly and no
          // single gap is long.
          if (slow) std::this_thread::sleep_for(5ms);
          return true;
        });
        discarded_ = total;
        record(req, total);
        res.set_content(std::to_string(total), "text/plain");
      };
    };
    s.Put("/discard", reading(false));
    s.Put("/slow", reading(true));

    // Binding happens on the constructing thread, so port_ holds the chosen port before the
    // constructor returns and before the serving thread starts.
    port_ = s.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  // Guards seen_ and gateOpen_, which handler threads and the test both touch. The counters below
  // are atomic and can be read without it.
  mutable std::mutex m_;
  std::condition_variable gate_;
  bool gateOpen_ = false;
  std::vector<SeenRequest> seen_;
  std::atomic<int> hits_{0}, concurrent_{0}, maxConcurrent_{0};
  std::atomic<std::size_t> discarded_{0};
};

// What a completion handler received, kept together so that it can pass through one promise.
struct Outcome {
  std::optional<Data> data;
  std::shared_ptr<const HTTPURLResponse> response;
  ErrorPtr error;
  std::string body() const { return data ? std::string(data->begin(), data->end()) : ""; }
};

struct Pending {
  // The promise is shared with the completion handler, which may still run after get() gave up and
  // this object is gone. It is declared before future because the future is taken from it during
  // initialisation.
  std::shared_ptr<std::promise<Outcome>> promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
  URLSession::DataCompletion completion() const {
    return
        [p = promise](std::optional<Data> d, std::shared_ptr<const HTTPURLResponse> r, ErrorPtr e) {
          // A promise takes one value, so a handler called a second time throws here instead of
          // passing unnoticed.
          p->set_value({std::move(d), std::move(r), std::move(e)});
        };
  }
  // Can deliver an outcome once, since reading the future uses it up. When the limit passes, the
  // failure is recorded and an empty outcome comes back, so the caller's own checks still run.
  Outcome get(std::chrono::seconds limit = 10s) {
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no completion within " << limit.count() << " s";
      return {};
    }
    return future.get();
  }
};

// Runs a data task from creation to completion and blocks meanwhile. Tests that need the task
// itself, for cancelling or for its state, use Pending directly.
Outcome fetch(const URLSessionPtr& session, URLRequest request) {
  Pending p;
  auto task = session->dataTask(std::move(request), p.completion());
  task->resume();
  return p.get();
}

// Success reads as 0, which lets the tables below state the expected result of each case as one
// number.
long codeOf(const ErrorPtr& e) {
  return e ? e->code : 0;
}

// Records the delegate's events in order, noting any that arrive off the
// delegate queue.
class Recorder : public URLSessionDelegate {
 public:
  explicit Recorder(DispatchQueuePtr queue) : queue_(std::move(queue)) {}

  // Decides what becomes of a proposed redirect: the returned request is followed, and nullopt
  // refuses it. The default follows it unchanged. Tests replace it between transfers, not during
  // one.
  std::function<std::optional<URLRequest>(URLRequest)> redirectPolicy = [](URLRequest r) {
    return std::optional<URLRequest>(std::move(r));
  };
  bool decides = true;  // whether didReceiveResponse is asked at all

  bool decidesOnResponses() const override { return decides; }

  void didBecomeInvalid(const URLSessionPtr&, const ErrorPtr&) override { add("invalid"); }
  void didFinishEventsForBackgroundSession(const URLSessionPtr&) override {
    add("events finished");
  }
  void willPerformHTTPRedirection(const URLSessionPtr&, const URLSessionTaskPtr&,
                                  const HTTPURLResponse& response, URLRequest next,
                                  RedirectCompletion completion) override {
    // add() takes the mutex itself, so it is called before the lock below; std::mutex must not be
    // locked twice by one thread.
    add("redirect " + std::to_string(response.statusCode()));
    {
      std::lock_guard lock(m_);
      // The proposal is stored before the policy sees it, so proposed() shows what the session
      // suggested and not what a test's policy made of it.
      proposed_.push_back(next);
    }
    // Called with the mutex released, because the completion leads back into the session.
    completion(redirectPolicy(std::move(next)));
  }
  void didSendBodyData(const URLSessionPtr&, const URLSessionTaskPtr&, std::int64_t step,
                       std::int64_t total, std::int64_t expected) override {
    std::lock_guard lock(m_);
    // The steps are added up apart from the reported total, so a test can check that both arrive
    // at the same number.
    sentSum_ += step;
    lastSent_ = total;
    expected_ = expected;
    addLocked("send");
  }
  void didReceiveResponse(const URLSessionPtr&, const URLSessionTaskPtr&,
                          const HTTPURLResponse& response, ResponseCompletion completion) override {
    add("response " + std::to_string(response.statusCode()));
    completion(ResponseDisposition::Allow);
  }
  void didReceiveData(const URLSessionPtr&, const URLSessionTaskPtr&, const Data& data) override {
    std::lock_guard lock(m_);
    // The count is raised under the same lock and before the event is noted, so whoever waits for
    // the event finds the number already updated.
    received_ += data.size();
    addLocked("data");
  }
  void didCompleteWithError(const URLSessionPtr&, const URLSessionTaskPtr& task,
                            const ErrorPtr& error) override {
    std::lock_guard lock(m_);
    // Keyed by task, so two completions of the same task would leave one entry here but two events
    // in the list.
    completed_[task->taskIdentifier()] = codeOf(error);
    addLocked("complete " + std::to_string(codeOf(error)));
  }

  // Waits until the event has occurred at least count times since the recorder was made, counting
  // those that came earlier. A limit of 0s turns it into a plain look at the current state.
  bool waitFor(const std::string& event, std::size_t count = 1, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= count;
    });
  }
  // Events with runs of "send" and "data" folded into one.
  std::vector<std::string> folded() const {
    // How many send and data events a transfer causes depends on timing. Folding makes the list
    // comparable: send, send, redirect 307, send, data, data becomes send, redirect 307, send,
    // data.
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if ((e == "send" || e == "data") && !out.empty() && out.back() == e) continue;
      out.push_back(e);
    }
    return out;
  }
  bool offQueue() const { return offQueue_; }
  std::int64_t sentSum() const { return sentSum_; }
  std::int64_t lastSent() const { return lastSent_; }
  std::int64_t expected() const { return expected_; }
  std::size_t received() const { return received_; }
  std::vector<URLRequest> proposed() const {
    std::lock_guard lock(m_);
    return proposed_;
  }
  std::map<std::int64_t, long> completed() const {
    std::lock_guard lock(m_);
    return completed_;
  }

 private:
  void add(const std::string& e) {
    std::lock_guard lock(m_);
    addLocked(e);
  }
  // The caller must hold m_. The queue check runs with each event on the thread that delivered it,
  // and a single event off the queue sets the flag for good.
  void addLocked(const std::string& e) {
    if (!queue_->isCurrent()) offQueue_ = true;
    events_.push_back(e);
    cv_.notify_all();
  }

  DispatchQueuePtr queue_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<URLRequest> proposed_;
  std::map<std::int64_t, long> completed_;
  std::atomic<bool> offQueue_{false};
  std::atomic<std::int64_t> sentSum_{0}, lastSent_{0}, expected_{0};
  std::atomic<std::size_t> received_{0};
};

using OrvantaTesting::eventually;

// Reads the highest resident size the process has reached, in KiB. This mark does not fall when
// memory is released, so the difference of two readings shows growth beyond the earlier peak. The
// result is -1 when the line is missing.
long peakRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of "VmHWM:"; stol then passes over the blanks and stops before the
    // unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string reasonOf(const ErrorPtr& e) {
  return e ? e->localizedFailureReason().value_or("") : "";
}

// Certificates made once for the suite with the openssl tool: a test CA,
// a server certificate from it for service.test and 127.0.0.1, and an
// unrelated CA whose file stands in for the system's trust store.
class TestPKI {
 public:
  // A local static is built on first use, once even with several threads, and lives until the
  // process ends, so the certificate files stay in place for the tests that follow.
  static const TestPKI& shared() {
    static const TestPKI pki;
    return pki;
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  TestPKI() {
    auto run = [](const std::string& command) {
      return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    };
    std::string dir = dir_.path().string();
    // Certificate checks compare the host with these alternative names, so both service.test and
    // the bare loopback address are covered, and other.test is not.
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:service.test,IP:127.0.0.1\n";
    std::string newKey = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The commands depend on each other: the CA must exist before it can sign the server's
    // request. The chain stops at the first failure and leaves ok_ false, which the tests check
    // before they use a file.
    ok_ = run(newKey + "-x509 -days 2 -subj /CN=TestCA -keyout " + dir + "/ca.key -out " + dir +
              "/ca.pem") &&
          run(newKey + "-x509 -days 2 -subj /CN=OtherCA -keyout " + dir + "/system.key -out " +
              dir + "/system.pem") &&
          run(newKey + "-subj /CN=service.test -keyout " + dir + "/server.key -out " + dir +
              "/server.csr") &&
          run("openssl x509 -req -days 2 -in " + dir + "/server.csr -CA " + dir +
              "/ca.pem -CAkey " + dir + "/ca.key -CAcreateserial -extfile " + dir +
              "/ext.cnf -out " + dir + "/server.pem");
  }
  TempDir dir_;
  bool ok_ = false;
};

// A configuration that trusts, as the system's, the certificates of the
// named file of the suite's PKI.
URLSessionConfiguration trusting(const std::string& name) {
  auto config = URLSessionConfiguration::defaultConfiguration();
  config.trustStoreFile = TestPKI::shared().path(name);
  return config;
}

}  // namespace

TEST(URLSession, DataTaskDeliversAnswerAndSendsRequestAsBuilt) {
  TestServer server;
  auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration());

  URLRequest get(url(server.base() + "/hello"));
  auto hello = fetch(session, get);
  ASSERT_FALSE(hello.error) << hello.error->debugDescription();
  EXPECT_EQ(hello.body(), "hello");
  ASSERT_TRUE(hello.response);
  EXPECT_EQ(hello.response->statusCode(), 200);
  // The server sent X-Test, so this lookup also shows that header names are compared without
  // regard to case.
  EXPECT_EQ(hello.response->value("x-test"), "1");
  // The character set that followed the type in the header is not part of mimeType().
  EXPECT_EQ(hello.response->mimeType(), "text/plain");
  EXPECT_EQ(hello.response->url().absoluteString(), server.base() + "/hello");

  URLRequest post(url(server.base() + "/echo?a=1"));
  post.setHTTPMethod("POST");
  post.setValue("application/x-www-form-urlencoded", "Content-Type");
  post.setValue("999", "Content-Length");  // wrong on purpose: the real length is sent
  post.setValue("OAuth realm=\"\"", "Authorization");
  post.setHTTPBody(Data{'a', '=', '1'});
  auto echoed = fetch(session, post);
  ASSERT_FALSE(echoed.error) << echoed.error->debugDescription();
  EXPECT_EQ(echoed.body(), "a=1");
  // The server logs the path without its query, so the request to /echo?a=1 is found as /echo.
  auto seen = server.last("/echo");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen->headers.find("Content-Length")->second, "3");
  EXPECT_EQ(seen->headers.find("Authorization")->second, "OAuth realm=\"\"");
  EXPECT_EQ(seen->headers.count("Expect"), 0u);
}

TEST(URLSession, TransportFailuresMapToURLErrors) {
  TestServer server;
  TempDir tmp;
  auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration());
  // Each case builds its task in its own way, and the loop treats them alike. A transport problem
  // does not show when the task is made; it arrives through the completion handler after resume().
  struct Case {
    const char* name;
    std::function<URLSessionTaskPtr(const URLSession::DataCompletion&)> make;
    long code;
  } cases[] = {
      {"missing upload file",
       [&](auto done) {
         return session->uploadTask(URLRequest(url(server.base() + "/echo")),
                                    URL::fileURL((tmp / "absent.jpg").string()), done);
       },
       URLError::kFileDoesNotExist},
      {"refused connection",
       [&](auto done) { return session->dataTask(URLRequest(url("http://127.0.0.1:1/")), done); },
       URLError::kCannotConnectToHost},
      {"unsupported scheme",
       [&](auto done) { return session->dataTask(URLRequest(url("ftp://127.0.0.1/x")), done); },
       URLError::kUnsupportedURL},
  };
  for (const auto& c : cases) {
    Pending p;
    auto task = c.make(p.completion());
    task->resume();
    auto out = p.get();
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_THAT(out.error, ErrorIs("NSURLErrorDomain", c.code)) << c.name;
    // A failed transfer hands over no data at all, not an empty buffer.
    EXPECT_FALSE(out.data) << c.name;
    EXPECT_EQ(task->state(), URLSessionTask::State::Completed) << c.name;
  }
}

TEST(URLSession, TaskSendsNothingUntilResumed) {
  TestServer server;
  auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration());
  Pending p;
  auto task = session->dataTask(URLRequest(url(server.base() + "/hello")), p.completion());
  // This second task is never resumed, so the hit count of 1 at the end also proves that creating
  // a task sends nothing.
  auto other = session->dataTask(URLRequest(url(server.base() + "/hello")));
  EXPECT_NE(task->taskIdentifier(), other->taskIdentifier());
  EXPECT_EQ(task->state(), URLSessionTask::State::Suspended);
  // The completion handler must stay silent while the task is suspended; the pause gives a request
  // sent too early time to reach the server.
  EXPECT_EQ(p.future.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(server.hits(), 0);

  task->resume();
  EXPECT_EQ(p.get().body(), "hello");
  EXPECT_EQ(server.hits(), 1);
}

TEST(URLSession, CancelEndsAStalledTransferPromptly) {
  TestServer server;
  auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration());
  Pending p;
  auto task = session->dataTask(URLRequest(url(server.base() + "/stall")), p.completion());
  task->resume();
  // Waits until the request is at the server, so that cancel() meets a transfer in progress and
  // not one that has yet to connect.
  ASSERT_TRUE(eventually([&] { return server.hits() == 1; }));
  auto before = std::chrono::steady_clock::now();
  task->cancel();
  auto out = p.get();
  // The stalled route would answer by itself after ten seconds, so ending within two shows that
  // the cancellation ended the task.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ASSERT_TRUE(out.error);
  EXPECT_THAT(out.error, ErrorIs("NSURLErrorDomain", URLError::kCancelled));
  EXPECT_EQ(task->state(), URLSessionTask::State::Completed);
}

TEST(URLSession, SuspendedTransferNeitherMovesNorTimesOut) {
  TestServer server;
  auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration());
  URLRequest stall(url(server.base() + "/stall"), URLRequestCachePolicy::UseProtocolCachePolicy,
                   0.3);
  Pending p;
  auto task = session->dataTask(stall, p.completion());
  task->resume();
  ASSERT_TRUE(eventually([&] { return server.hits() == 1; }));
  task->suspend();
  EXPECT_EQ(task->state(), URLSessionTask::State::Suspended);
  // 700 ms is more than twice the request's time-out of 0.3 s. A clock that kept running during
  // the suspension would have ended the task by now.
  EXPECT_EQ(p.future.wait_for(700ms), std::future_status::timeout);

  task->resume();
  EXPECT_EQ(task->state(), URLSessionTask::State::Running);
  // The gate opens after the task runs again, so the answer comes while the transfer may receive
  // it.
  server.openGate();
  auto out = p.get();
  ASSERT_FALSE(out.error) << out.error->debugDescription();
  EXPECT_EQ(out.body(), "late");
}

TEST(URLSession, TimeoutIsIdleTimeNotTotalTime) {
  TestServer server;
  auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration());

  URLRequest idle(url(server.base() + "/stall"), URLRequestCachePolicy::UseProtocolCachePolicy,
                  0.3);
  auto before = std::chrono::steady_clock::now();
  auto timedOut = fetch(session, idle);
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(codeOf(timedOut.error), URLError::kTimedOut);
  // The lower bound lies a little under the 0.3 s time-out to allow for coarse timers; the upper
  // one is far below the ten seconds of the gate.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);

  // A few seconds of steady reading by the server, well past an idle time-out
  // that still leaves room for a busy machine's scheduling pauses.
  const std::size_t size = 2 << 20;
  URLRequest slow(url(server.base() + "/slow"), URLRequestCachePolicy::UseProtocolCachePolicy, 1.0);
  slow.setHTTPMethod("PUT");
  Pending p;
  before = std::chrono::steady_clock::now();
  session->uploadTask(slow, Data(size, 'x'), p.completion())->resume();
  auto out = p.get(30s);
  took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(out.error) << out.error->debugDescription();
  EXPECT_EQ(out.body(), std::to_string(size));
  // The upload has to last longer than its one-second time-out, or its success would say nothing
  // about idle time.
  EXPECT_GT(took, 1500ms);
}

TEST(URLSession, LargeUploadStreamsFromItsFile) {
  TestServer server;
  TempDir tmp;
  const std::int64_t size = 256ll << 20;
  auto path = (tmp / "big.bin").string();
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extending the file gives it 256 MiB of zeros without writing them, so the test is quick to
    // set up and needs hardly any disk space.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  auto queue = DispatchQueue::makeSerial("upload delegate");
  auto recorder = std::make_shared<Recorder>(queue);
  // The session has a delegate and the task also has a completion handler: progress goes to the
  // delegate while the answer goes to the handler.
  auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration(), recorder, queue);
  URLRequest put(url(server.base() + "/discard"));
  put.setHTTPMethod("PUT");

  // Taken just before the transfer, so that memory used by earlier tests is part of the starting
  // mark.
  long peakBefore = peakRSSKiB();
  Pending p;
  auto task = session->uploadTask(put, URL::fileURL(path), p.completion());
  task->resume();
  auto out = p.get(120s);
  long peakAfter = peakRSSKiB();

  ASSERT_FALSE(out.error) << out.error->debugDescription();
  EXPECT_EQ(out.body(), std::to_string(size));
  EXPECT_EQ(server.discarded(), static_cast<std::size_t>(size));
  // The limit of 32 MiB is an eighth of the file, so an upload that loads the file into memory
  // exceeds it clearly.
  EXPECT_LT(peakAfter - peakBefore, 32 * 1024)
      << "peak RSS grew by " << peakAfter - peakBefore << " KiB";
  EXPECT_EQ(recorder->sentSum(), size);
  EXPECT_EQ(recorder->lastSent(), size);
  EXPECT_EQ(recorder->expected(), size);
  EXPECT_EQ(task->countOfBytesSent(), size);
  EXPECT_DOUBLE_EQ(task->fractionCompleted(), 1.0);
}

// A delegate that keeps the default decision on responses is not asked;
// the events are the same otherwise.
TEST(URLSession, DelegateEventsArriveInOrderOnItsQueue) {
  for (bool decides : {true, false}) {
    SCOPED_TRACE(decides ? "deciding delegate" : "delegate keeping the default");
    TestServer server;
    auto queue = DispatchQueue::makeSerial("delegate");
    auto recorder = std::make_shared<Recorder>(queue);
    recorder->decides = decides;
    auto session =
        URLSession::make(URLSessionConfiguration::defaultConfiguration(), recorder, queue);

    const std::size_t size = 300 * 1024;
    // A 307 keeps the method and the body, so the upload goes out twice, once to each path.
    URLRequest post(url(server.base() + "/redirect?code=307&to=/echo"));
    post.setHTTPMethod("POST");
    auto task = session->uploadTask(post, Data(size, 'y'));
    std::vector<double> fractions;
    auto observation = task->observeProgress([&](double f) {
      EXPECT_TRUE(queue->isCurrent());
      // Written without a lock because the observer runs on the delegate queue; the test reads the
      // list on that same queue further down.
      fractions.push_back(f);
    });
    task->resume();
    ASSERT_TRUE(recorder->waitFor("complete 0"));

    // The second send belongs to the request after the redirect. The redirect answer itself causes
    // no response or data event.
    std::vector<std::string> expected = {"send", "redirect 307", "send"};
    if (decides) expected.push_back("response 200");
    expected.insert(expected.end(), {"data", "complete 0"});
    EXPECT_EQ(recorder->folded(), expected);
    EXPECT_FALSE(recorder->offQueue());
    EXPECT_EQ(recorder->received(), size);
    // Both sendings count towards the sum: twice 300 KiB is 614400 bytes.
    EXPECT_EQ(recorder->sentSum(), static_cast<std::int64_t>(2 * size));
    EXPECT_EQ(task->currentRequest().url()->absoluteString(), server.base() + "/echo");
    // The queue is serial, so this block runs after the progress calls already queued and sees the
    // complete list.
    queue->sync([&] {
      ASSERT_FALSE(fractions.empty());
      for (double f : fractions) EXPECT_TRUE(f >= 0 && f <= 1) << f;
      EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    });
    // The observer refers to fractions, which ends with this round of the loop.
    observation->invalidate();
  }
}

TEST(URLSession, RedirectsFollowTheDelegateAndKeepCredentialsOnTheirHost) {
  TestServer first, second;
  auto queue = DispatchQueue::makeSerial("redirects");
  auto recorder = std::make_shared<Recorder>(queue);
  auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration(), recorder, queue);
  // The first target stays on its host and keeps the header. The second leaves the host and loses
  // it. In the third the delegate adds the header again, and it still must not reach the other
  // host.
  struct Case {
    std::string target;
    bool readdAuthorization;  // the delegate puts the original header back
    bool expectAuthorization;
  } cases[] = {
      {first.base() + "/echo", false, true},
      {"http://localhost:" + std::to_string(second.port()) + "/echo", false, false},
      {"http://localhost:" + std::to_string(second.port()) + "/echo", true, false},
  };
  for (const auto& c : cases) {
    recorder->redirectPolicy = [&](URLRequest r) {
      if (c.readdAuthorization) r.setValue("OAuth secret-ish", "Authorization");
      return std::optional<URLRequest>(std::move(r));
    };
    URLRequest get(url(first.base() + "/redirect?to=" + c.target));
    get.setValue("OAuth secret-ish", "Authorization");
    Pending p;
    session->dataTask(get, p.completion())->resume();
    auto out = p.get();
    ASSERT_FALSE(out.error) << c.target << ": " << out.error->debugDescription();
    EXPECT_EQ(out.response->statusCode(), 200) << c.target;
    // Checks the session's proposal, while the server's log below shows what was sent after the
    // delegate had its say.
    EXPECT_EQ(recorder->proposed().back().value("Authorization").has_value(), c.expectAuthorization)
        << c.target;
    auto& server = c.target.find("localhost") != std::string::npos ? second : first;
    auto seen = server.last("/echo");
    ASSERT_TRUE(seen) << c.target;
    EXPECT_EQ(seen->headers.count("Authorization"), c.expectAuthorization ? 1u : 0u) << c.target;
  }

  // A refused redirect ends the task with the redirect answer.
  recorder->redirectPolicy = [](const URLRequest&) { return std::optional<URLRequest>(); };
  // The second server already has hits from the cases above, so the refusal is checked against the
  // count before it.
  int before = second.hits();
  auto out = fetch(session, URLRequest(url(first.base() + "/redirect?to=" + cases[1].target)));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.response->statusCode(), 302);
  EXPECT_EQ(out.body(), "moved");
  EXPECT_EQ(second.hits(), before);
}

TEST(URLSession, TrustAndRoutingComeFromTheSettings) {
  const auto& pki = TestPKI::shared();
  ASSERT_TRUE(pki.ok());
  TempDir tmp;
  const std::string oversized = (tmp / "oversized.pem").string();
  // One byte more than 4 MiB, which is the smallest file that the size limit has to refuse.
  std::ofstream(oversized) << std::string((4 << 20) + 1, '-');
  const std::string notPEM = (tmp / "notes.txt").string();
  std::ofstream(notPEM) << "not a certificate\n";
  TestServer server(pki.path("server.pem"), pki.path("server.key"));
  std::string port = std::to_string(server.port());
  const std::string direct = "https://127.0.0.1:" + port + "/hello";

  // connectTo holds entries of the form host:port:target:port, separated by commas with optional
  // blanks. It changes where the connection goes but not the name the certificate is checked
  // against: service.test passes at a local port, while other.test fails although its issuer is
  // trusted.
  struct Case {
    std::optional<std::string> caFile;
    std::string connectTo, address;
    long code;
    // By default the system's store holds the unrelated CA, so trust in the test server can come
    // only from caFile.
    std::string trustStore = "system.pem";
    // Each of these texts must occur in the failure reason, so that a user learns which setting or
    // file is at fault.
    std::vector<std::string> reasonNames = {};
  } cases[] = {
      {std::nullopt, "", direct, URLError::kServerCertificateUntrusted},
      {pki.path("ca.pem"), "service.test:443:127.0.0.1:" + port, "https://service.test/hello", 0},
      {pki.path("ca.pem"), " other:1:127.0.0.1:1 , service.test:8443:127.0.0.1:" + port,
       "https://service.test:8443/hello", 0},
      {pki.path("ca.pem"), "other.test:443:127.0.0.1:" + port, "https://other.test/hello",
       URLError::kServerCertificateUntrusted},
      // The trust store is the test's own: the test CA as the system's.
      {std::nullopt, "", direct, 0, "ca.pem"},
      // Trust that cannot be read is a clear error naming what is missing.
      {std::nullopt,
       "",
       direct,
       URLError::kSecureConnectionFailed,
       "absent.pem",
       {pki.path("absent.pem"), "ca-certificates"}},
      {"/dev/zero",
       "",
       direct,
       URLError::kSecureConnectionFailed,
       "system.pem",
       {"ORVANTA_CA_FILE", "/dev/zero", "not a regular file"}},
      {oversized,
       "",
       direct,
       URLError::kSecureConnectionFailed,
       "system.pem",
       {"ORVANTA_CA_FILE", "larger than 4 MiB"}},
      {notPEM,
       "",
       direct,
       URLError::kSecureConnectionFailed,
       "system.pem",
       {"ORVANTA_CA_FILE", "no certificate"}},
      // Sessions share what they parsed only while the texts are the same.
      {pki.path("ca.pem"), "", direct, 0},
      {std::nullopt, "", direct, URLError::kServerCertificateUntrusted},
  };
  for (const auto& c : cases) {
    // The variables are set before the session is made and go back to their earlier values at the
    // end of the round, so one case does not leak into the next.
    ScopedEnv ca("ORVANTA_CA_FILE", c.caFile);
    ScopedEnv route("ORVANTA_CONNECT_TO",
                    c.connectTo.empty() ? std::nullopt : std::optional(c.connectTo));
    auto session = URLSession::make(trusting(c.trustStore));
    auto out = fetch(session, URLRequest(url(c.address)));
    EXPECT_EQ(codeOf(out.error), c.code)
        << c.address << ": " << (out.error ? out.error->debugDescription() : "");
    if (c.code == 0) {
      EXPECT_EQ(out.body(), "hello") << c.address;
    }
    // For cases without expected texts the list is empty and nothing is looked up.
    for (const auto& name : c.reasonNames) {
      EXPECT_NE(reasonOf(out.error).find(name), std::string::npos) << reasonOf(out.error);
    }
  }
}

TEST(URLSession, RedirectsNeitherLeaveHttpsNorCarryABodyToAnotherOrigin) {
  const auto& pki = TestPKI::shared();
  ASSERT_TRUE(pki.ok());
  TestServer secure(pki.path("server.pem"), pki.path("server.key"));
  TestServer first, other;
  TempDir tmp;
  const auto photo = (tmp / "photo.jpg").string();
  std::ofstream(photo) << std::string(1000, 'p');
  auto session = URLSession::make(trusting("ca.pem"));
  const std::string otherEcho = "http://localhost:" + std::to_string(other.port()) + "/echo";

  enum class Body { None, Form, File };
  // A 307 would carry the body on and is refused when the target is another origin. A 303 turns
  // the POST into a GET without a body, so the same target is allowed and gets one hit. On its own
  // origin the body may travel again.
  struct Case {
    const char* name;
    std::string address, method;
    Body body;
    long code;
    int otherHits;  // requests that reached the other origin
  } cases[] = {
      {"https to http",
       "https://127.0.0.1:" + std::to_string(secure.port()) +
           "/redirect?to=http://localhost:" + std::to_string(other.port()) + "/echo",
       "GET", Body::None, URLError::kSecureConnectionRequired, 0},
      {"a form body to another origin", first.base() + "/redirect?code=307&to=" + otherEcho, "POST",
       Body::Form, URLError::kBadServerResponse, 0},
      {"an upload to another origin", first.base() + "/redirect?code=307&to=" + otherEcho, "PUT",
       Body::File, URLError::kBadServerResponse, 0},
      {"a body-less GET after a 303 to another origin",
       first.base() + "/redirect?code=303&to=" + otherEcho, "POST", Body::Form, 0, 1},
      {"a body on its own origin", first.base() + "/redirect?code=307&to=/echo", "POST", Body::Form,
       0, 0},
  };
  for (const auto& c : cases) {
    // The servers are shared by the cases, so the hits are counted as a difference.
    int before = other.hits();
    URLRequest request(url(c.address));
    request.setHTTPMethod(c.method);
    Pending p;
    URLSessionTaskPtr task;
    if (c.body == Body::File) {
      task = session->uploadTask(request, URL::fileURL(photo), p.completion());
    } else {
      if (c.body == Body::Form) request.setHTTPBody(Data{'p', 'w', '=', '1'});
      task = session->dataTask(request, p.completion());
    }
    task->resume();
    auto out = p.get();
    EXPECT_EQ(codeOf(out.error), c.code)
        << c.name << ": " << (out.error ? out.error->debugDescription() : "");
    if (out.error) {
      EXPECT_NE(reasonOf(out.error).find("not"), std::string::npos) << c.name;
    }
    EXPECT_EQ(other.hits() - before, c.otherHits) << c.name;
  }
  // One case reached the other origin, so its last request is the GET after the 303. The one at
  // the first server's /echo is the form, with the four bytes of "pw=1".
  auto bodyless = other.last("/echo");
  ASSERT_TRUE(bodyless);
  EXPECT_EQ(bodyless->method, "GET");
  EXPECT_EQ(bodyless->bodySize, 0u);
  auto kept = first.last("/echo");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->bodySize, 4u);
}

TEST(URLSession, AnswersHeldInMemoryAreBoundedDownloadsAreNot) {
  TestServer server;
  auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration());
  // A single byte above the bound is enough to fail a data task, while the same request as a
  // download goes through.
  const std::size_t size = URLSession::kMaxBufferedAnswerBytes + 1;
  URLRequest big(url(server.base() + "/big?size=" + std::to_string(size)));

  auto kept = fetch(session, big);
  EXPECT_EQ(codeOf(kept.error), URLError::kDataLengthExceedsMaximum);
  EXPECT_NE(reasonOf(kept.error).find("32 MiB"), std::string::npos) << reasonOf(kept.error);

  std::promise<std::uintmax_t> written;
  session
      ->downloadTask(
          big,
          [&](std::optional<URL> location, std::shared_ptr<const HTTPURLResponse>, ErrorPtr error) {
            // The size is taken inside the handler because the temporary file is removed
            // afterwards. With an error code passed in, file_size() does not throw, and a failed
            // download reports 0.
            std::error_code ec;
            written.set_value(
                error || !location ? 0 : std::filesystem::file_size(location->path(), ec));
          })
      ->resume();
  auto future = written.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get(), size);
}

// The bound counts decoded bytes as they arrive, for a completion handler and
// for a delegate alike: a small compressed answer that unpacks past it fails
// the task before much more than the bound has been unpacked.
TEST(URLSession, CompressedAnswersAreBoundedAsTheyAreDecoded) {
  TestServer server;
  constexpr std::size_t kBound = URLSession::kMaxBufferedAnswerBytes;
  // The three ways to take an answer: a completion handler, a delegate that is asked about the
  // response, and one that is not.
  enum class Taker { completionHandler, decidingDelegate, delegateKeepingTheDefault };
  for (Taker taker :
       {Taker::completionHandler, Taker::decidingDelegate, Taker::delegateKeepingTheDefault}) {
    // An answer of exactly the bound must pass. Four times the bound is 128 MiB but compresses to
    // roughly 128 KiB, so a check on the bytes sent would not notice it.
    for (std::size_t size : {kBound, 4 * kBound}) {
      SCOPED_TRACE("taker " + std::to_string(static_cast<int>(taker)) + ", " +
                   std::to_string(size) + " bytes");
      URLRequest request(url(server.base() + "/gzip?size=" + std::to_string(size)));
      auto queue = DispatchQueue::makeSerial("delegate");
      auto recorder = std::make_shared<Recorder>(queue);
      recorder->decides = taker == Taker::decidingDelegate;
      auto session =
          URLSession::make(URLSessionConfiguration::defaultConfiguration(), recorder, queue);
      long code = 0;
      std::size_t taken = 0;
      URLSessionTaskPtr task;
      if (taker == Taker::completionHandler) {
        Pending p;
        task = session->dataTask(request, p.completion());
        task->resume();
        auto out = p.get(60s);
        code = codeOf(out.error);
        taken = out.data ? out.data->size() : 0;
      } else {
        task = session->dataTask(request);
        task->resume();
        // Waits for the completion whatever its code is, since the expected code depends on the
        // size.
        ASSERT_TRUE(eventually([&] { return !recorder->completed().empty(); }));
        code = recorder->completed().begin()->second;
        taken = recorder->received();
      }
      if (size == kBound) {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(taken, size);
      } else {
        EXPECT_EQ(code, URLError::kDataLengthExceedsMaximum);
        // What was delivered before the failure also stays within the bound, as does the task's
        // own count of received bytes.
        EXPECT_LE(taken, kBound);
        EXPECT_LE(task->countOfBytesReceived(), static_cast<std::int64_t>(kBound));
      }
    }
  }
}

TEST(URLSession, DownloadGoesToATemporaryFileRemovedAfterTheHandler) {
  TestServer server;
  auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration());
  std::promise<std::pair<std::string, std::string>> seen;
  auto task = session->downloadTask(
      URLRequest(url(server.base() + "/hello")),
      [&](std::optional<URL> location, std::shared_ptr<const HTTPURLResponse>, ErrorPtr error) {
        std::string path = location ? location->path() : "";
        std::ifstream in(path);
        // The content is read inside the handler, while the file is still there.
        std::string content((std::istreambuf_iterator<char>(in)), {});
        // On failure the error text takes the place of the path, so the messages below show it.
        seen.set_value({error ? error->debugDescription() : path, content});
      });
  task->resume();
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto [path, content] = future.get();
  EXPECT_EQ(content, "hello") << path;
  // The file disappears some time after the handler returned, hence the polling. The path is
  // passed by an initialised capture because C++17 does not let a lambda capture a structured
  // binding by name.
  EXPECT_TRUE(eventually([&file = path] { return !std::filesystem::exists(file); })) << path;
}

TEST(URLSession, InvalidateAndCancelEndsEveryTaskThenTheSession) {
  TestServer server;
  auto queue = DispatchQueue::makeSerial("invalidation");
  auto recorder = std::make_shared<Recorder>(queue);
  auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration(), recorder, queue);
  auto a = session->dataTask(URLRequest(url(server.base() + "/stall")));
  auto b = session->dataTask(URLRequest(url(server.base() + "/stall")));
  // Not resumed on purpose: invalidating the session has to complete this task too.
  auto never = session->dataTask(URLRequest(url(server.base() + "/stall")));
  a->resume();
  b->resume();
  // Both resumed tasks must be waiting at the server before the session is invalidated; the check
  // at the end then shows that no further request was sent.
  ASSERT_TRUE(eventually([&] { return server.hits() == 2; }));

  session->invalidateAndCancel();
  // After invalidation the session makes no new task and returns null, which a caller has to
  // expect.
  EXPECT_EQ(session->dataTask(URLRequest(url(server.base() + "/hello"))), nullptr);
  ASSERT_TRUE(recorder->waitFor("invalid"));
  // One cancellation for each of the three tasks, and the session's own event after them.
  std::vector<std::string> expected = {"complete -999", "complete -999", "complete -999",
                                       "invalid"};
  EXPECT_EQ(recorder->folded(), expected);
  EXPECT_EQ(recorder->completed().size(), 3u);
  EXPECT_EQ(server.hits(), 2);

  // Finishing lets running tasks end normally first.
  auto finishing = std::make_shared<Recorder>(queue);
  auto other = URLSession::make(URLSessionConfiguration::defaultConfiguration(), finishing, queue);
  other->dataTask(URLRequest(url(server.base() + "/hello")))->resume();
  // Called right after resume(), while the task has hardly begun; it still ends with its answer
  // and code 0, and the session closes afterwards.
  other->finishTasksAndInvalidate();
  EXPECT_EQ(other->dataTask(URLRequest(url(server.base() + "/hello"))), nullptr);
  ASSERT_TRUE(finishing->waitFor("invalid"));
  expected = {"response 200", "data", "complete 0", "invalid"};
  EXPECT_EQ(finishing->folded(), expected);
}

TEST(URLSession, SharedSessionServesManyThreadsWithinItsConnectionLimit) {
  TestServer server;
  auto config = URLSessionConfiguration::defaultConfiguration();
  // Three threads ask for the slow route at once, so with a limit of two at least one request has
  // to wait its turn.
  config.httpMaximumConnectionsPerHost = 2;
  auto session = URLSession::make(config);

  std::vector<std::thread> threads;
  std::mutex m;
  std::set<std::int64_t> ids;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto path = i < 3 ? "/concurrent" : "/hello";
      // Six threads with two tasks each make the 12 tasks and 12 different identifiers checked
      // below.
      for (int j = 0; j < 2; ++j) {
        Pending p;
        auto task = session->dataTask(URLRequest(url(server.base() + path)), p.completion());
        {
          // The lock covers just the set and is released before the transfer; holding it longer
          // would make the threads take turns and hide the effect of the limit.
          std::lock_guard lock(m);
          ids.insert(task->taskIdentifier());
        }
        task->resume();
        if (!p.get().error) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 12);
  EXPECT_EQ(ids.size(), 12u);
  EXPECT_LE(server.maxConcurrent(), 2);
}

TEST(URLSession, BackgroundSessionReportsItsEventsFinishedAfterItsLastTask) {
  TestServer server;
  auto queue = DispatchQueue::makeSerial("background");
  auto recorder = std::make_shared<Recorder>(queue);
  auto session = URLSession::make(URLSessionConfiguration::background("com.orvanta.test.uploads"),
                                  recorder, queue);
  auto a = session->dataTask(URLRequest(url(server.base() + "/hello")));
  auto b = session->dataTask(URLRequest(url(server.base() + "/stall")));
  a->resume();
  b->resume();
  ASSERT_TRUE(recorder->waitFor("complete 0"));
  // The queue is serial, so an empty block that ran to its end proves that the events queued
  // before it were delivered. The look without waiting that follows is then reliable.
  queue->sync([] {});
  // One task is still held at the gate, so the session has not run dry yet.
  EXPECT_FALSE(recorder->waitFor("events finished", 1, 0s));
  server.openGate();
  ASSERT_TRUE(recorder->waitFor("events finished"));
  auto events = recorder->folded();
  // The event comes after the completion of the last task, not before it.
  EXPECT_EQ(events.back(), "events finished");
  EXPECT_EQ(std::count(events.begin(), events.end(), "complete 0"), 2);

  // Each time the session runs dry again; an ordinary session never reports it.
  session->dataTask(URLRequest(url(server.base() + "/hello")))->resume();
  // The count includes the first report, so 2 asks for a new one.
  ASSERT_TRUE(recorder->waitFor("events finished", 2));
  auto plain = std::make_shared<Recorder>(queue);
  auto ordinary = URLSession::make(URLSessionConfiguration::defaultConfiguration(), plain, queue);
  ordinary->dataTask(URLRequest(url(server.base() + "/hello")))->resume();
  ASSERT_TRUE(plain->waitFor("complete 0"));
  queue->sync([] {});
  EXPECT_FALSE(plain->waitFor("events finished", 1, 0s));
}

TEST(URLSession, TaskKeepsItsIdentifierDescriptionAndOriginalRequest) {
  TestServer server;
  auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration());
  URLRequest moved(url(server.base() + "/redirect?to=/hello"));
  Pending p;
  auto task = session->dataTask(moved, p.completion());
  auto next = session->dataTask(moved);
  // Identifiers grow in the order of creation, whether or not a task was resumed.
  EXPECT_GT(next->taskIdentifier(), task->taskIdentifier());
  EXPECT_EQ(task->taskDescription(), std::nullopt);
  task->setTaskDescription("");
  EXPECT_EQ(task->taskDescription(), std::optional<std::string>(""));
  task->setTaskDescription("request 7");
  task->resume();
  ASSERT_FALSE(p.get().error);
  EXPECT_EQ(task->taskDescription(), "request 7");
  // A redirect changes the current request and leaves the original as it was given.
  EXPECT_EQ(task->originalRequest(), moved);
  EXPECT_EQ(task->currentRequest().url()->path(), "/hello");
  next->setTaskDescription(std::nullopt);
  EXPECT_EQ(next->taskDescription(), std::nullopt);
}

namespace {

// A TLS server that answers a connection's first request, then reads the
// head and the first `limit` body bytes of the next one and, once the
// client's write of the body is blocked, resets the connection without an
// answer, as a peer that drops an upload does. Its segments and receive
// buffer are small, so that the blocked write is the client's first. libcurl
// then sends the request again on a fresh connection; the server reads that
// one whole (for at most a few seconds), keeps its body and answers it.
class DroppingServer {
 public:
  explicit DroppingServer(std::size_t limit) : limit_(limit) {
    const auto& pki = TestPKI::shared();
    // Made before the listening thread starts, as run() creates each connection's TLS state from
    // it.
    context_ = SSL_CTX_new(TLS_server_method());
    if (!pki.ok() ||
        SSL_CTX_use_certificate_chain_file(context_, pki.path("server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, pki.path("server.key").c_str(), SSL_FILETYPE_PEM) !=
            1) {
      ADD_FAILURE() << "no server certificate";
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Both options are set before listen(), so they already apply when a client shakes hands, and
    // accepted connections inherit them.
    int small = 1024, segment = 256;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address was zeroed, so the port is 0 and the system picks a free one; getsockname() then
    // tells which.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~DroppingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this wakes a thread that is still waiting in accept. The descriptor is
    // closed after the join, so its number cannot be reused while the thread works with it, and
    // the context goes last.
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(context_);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The announced length and the body of the request sent again, if any.
  std::optional<std::pair<std::size_t, std::string>> resent() const {
    std::lock_guard lock(m_);
    return resent_;
  }

 private:
  // One connection with the bytes read but not yet consumed. A single read may hold the end of a
  // head and the start of a body, so both parts draw on the same buffer.
  struct Peer {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string buffer;
    bool fill() {
      char chunk[16 * 1024];
      int n = SSL_read(ssl, chunk, sizeof chunk);
      // Covers a closed connection, an error and the receive time-out alike; the callers stop
      // reading in each case.
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    // The announced body length, or nullopt when no head arrives.
    std::optional<std::size_t> head() {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      std::string text = buffer.substr(0, end);
      // Removes the head with its blank line and keeps whatever followed, which is the beginning
      // of the body.
      buffer.erase(0, end + 4);
      auto at = text.find("Content-Length: ");
      // The name with its colon and blank has 16 characters, and stoul stops at the line end. A
      // request without the header, such as a GET, yields 0, which is still a present value and so
      // counts as a head that arrived.
      return at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
    }
    std::string body(std::size_t n) {
      // Ends early when nothing more comes, so the result may be shorter than n and the caller has
      // to compare.
      while (buffer.size() < n && fill()) {
      }
      std::string out = buffer.substr(0, n);
      buffer.erase(0, out.size());
      return out;
    }
    bool answer() {
      std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      return SSL_write(ssl, ok.data(), static_cast<int>(ok.size())) > 0;
    }
  };

  void run() {
    Peer peers[2];
    // Serves two connections and no more: the first is dropped during its second request, the
    // other receives the repeated upload. A failure at any step leaves the loop for the clean-up
    // below.
    for (int connection = 0; connection < 2; ++connection) {
      Peer& peer = peers[connection];
      peer.fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer.fd < 0) break;
      timeval wait{3, 0};
      ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      peer.ssl = SSL_new(context_);
      SSL_set_fd(peer.ssl, peer.fd);
      if (SSL_accept(peer.ssl) != 1) break;
      if (connection == 0) {
        // The conditions run in order: the head of the first request, its answer, the head of the
        // upload, and then the first limit_ bytes of its body. If one step fails, the rest is
        // skipped.
        if (peer.head() && peer.answer() && peer.head()) peer.body(limit_);
        // The client's write is blocked once nothing more arrives for a while.
        for (int queued = -1, last = -1, still = 0; still < 3;) {
          std::this_thread::sleep_for(50ms);
          if (::ioctl(peer.fd, FIONREAD, &queued) != 0) break;
          // Three repeats of the same non-zero count are needed. The readings 900, 1400, 1400,
          // 1400, 1400 give 0, 0, 1, 2, 3. An empty queue does not count, since the client may not
          // have started to write.
          still = queued == last && queued > 0 ? still + 1 : 0;
          last = queued;
        }
        // Lingering for zero seconds makes close() reset the connection at once instead of ending
        // it in order.
        linger reset{1, 0};
        ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        // Freed without a TLS shutdown, so the client gets no notice of the end. The exchanges
        // leave null and -1 behind, which keeps the clean-up from releasing them a second time.
        SSL_free(std::exchange(peer.ssl, nullptr));
        ::close(std::exchange(peer.fd, -1));
      } else if (auto announced = peer.head()) {
        std::string body = peer.body(*announced);
        {
          std::lock_guard lock(m_);
          resent_.emplace(*announced, body);
        }
        // An incomplete body gets no answer, so the client cannot take a shortened upload for a
        // success.
        if (body.size() == *announced) peer.answer();
      }
    }
    // Releases what is still open after a normal end or an early break; untouched entries keep
    // null and -1 and are skipped.
    for (Peer& peer : peers) {
      if (peer.ssl) SSL_free(peer.ssl);
      if (peer.fd >= 0) ::close(peer.fd);
    }
  }

  std::size_t limit_;
  SSL_CTX* context_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards resent_, which the server thread writes and the test reads.
  mutable std::mutex m_;
  std::optional<std::pair<std::size_t, std::string>> resent_;
};

}  // namespace

// A request that libcurl sends again after its reused connection ended
// without an answer carries its whole body again, from a file or memory,
// however much of it the first attempt had written.
TEST(URLSession, UploadSentAgainOnAFreshConnectionCarriesItsWholeBody) {
  TempDir tmp;
  const std::size_t size = 1 << 20;
  std::string body(size, '\0');
  // The pattern repeats after 251 bytes and not at a power of two, so a body continued from the
  // wrong place differs. Starting at 512 KiB, for instance, the first byte would be 145 instead of
  // 0.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 % 251);
  auto path = (tmp / "body.bin").string();
  std::ofstream(path, std::ios::binary) << body;
  // With 0 the server drops the upload after its head; with half the size much of the body has
  // already been written and must be sent from the start again.
  for (std::size_t limit : {std::size_t{0}, size / 2}) {
    for (bool fromFile : {true, false}) {
      SCOPED_TRACE(std::to_string(limit) + " bytes read" + (fromFile ? ", from a file" : ""));
      // A new server for each round, since one serves just two connections.
      DroppingServer server(limit);
      auto session = URLSession::make(trusting("ca.pem"));
      // This request opens the connection that the upload then reuses. libcurl repeats a request
      // after such a drop because the connection had already served one.
      ASSERT_FALSE(fetch(session, URLRequest(url(server.base() + "/hello"))).error);

      URLRequest post(url(server.base() + "/upload"));
      post.setHTTPMethod("POST");
      Pending p;
      auto task = fromFile
                      ? session->uploadTask(post, URL::fileURL(path), p.completion())
                      : session->uploadTask(post, Data(body.begin(), body.end()), p.completion());
      task->resume();
      auto out = p.get(20s);
      EXPECT_FALSE(out.error) << out.error->debugDescription();
      auto resent = server.resent();
      ASSERT_TRUE(resent) << "not sent again";
      // The announced length and the bytes that came are checked apart, because a repeated request
      // might promise the whole body and send only the rest.
      EXPECT_EQ(resent->first, size);
      EXPECT_EQ(resent->second.size(), size);
      // A plain comparison, so that a failure does not print two bodies of a mebibyte each.
      EXPECT_TRUE(resent->second == body);
      session->invalidateAndCancel();
    }
  }
}
