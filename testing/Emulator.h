#pragma once

// A local stand-in for the photo service, its upload host and the analytics
// collector: one HTTPS server on 127.0.0.1 that dispatches by Host header,
// checks every OAuth 1.0a signature, keeps accounts, node trees, uploads and
// analytics events, records every request and injects faults on request.
//
// Typical use in a test:
//
//   OrvantaTesting::Emulator emulator;
//   ASSERT_TRUE(emulator.ok()) << emulator.startError();
//   emulator.addUser("alice", "secret1");
//   emulator.applyEnvironment();   // routes the service's hosts to the emulator
//   ... run the code under test ...
//   EXPECT_EQ(emulator.uploads().size(), 1u);
//
// Every method is thread-safe. The emulator stops when destroyed and then
// puts back the environment that applyEnvironment() changed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "orvanta/platform/data/Value.h"

namespace OrvantaTesting {

using OrvantaPlatform::Value;

class ServiceArea;

struct EmulatorOptions {
  std::string domain = "orvanta.com";
  std::string analyticsHost = "collector.orvanta.com";
  // The client credential the emulator accepts. Left empty, a random key of
  // 32 letters and digits and a random secret of 64 are made at start; read
  // them back with consumerKey() and consumerSecret().
  std::string consumerKey;
  std::string consumerSecret;
  // 0: a free port chosen by the system.
  int port = 0;
  // When set, uploaded files, the certificates and the state file live here
  // and survive a restart; otherwise a temporary folder removed at stop.
  std::string stateDir;
  // Signed requests whose oauth_timestamp is further than this from the
  // emulator's clock get 401.
  std::chrono::seconds timestampWindow{300};
  // Request bodies are recorded up to this many bytes (uploads are stored whole).
  std::size_t recordBodyCap = 64 * 1024;
  // Upper bound of every injected wait (delays, trickles, and the whole of a
  // trickle), so that no client can hang on the emulator.
  std::chrono::milliseconds maxWait{5000};
  // Added before every answer, as a network's latency would be.
  std::chrono::milliseconds latency{0};
  // Request bodies above this get 413. Bodies above 8 MiB (but form and
  // JSON bodies) are streamed to a file, so a large one costs no memory.
  std::size_t maxBodySize = kDefaultMaxBodySize;
  static constexpr std::size_t kDefaultMaxBodySize = 512u * 1024 * 1024;
};

struct RecordedRequest {
  std::string method;
  std::string host;   // the Host header without its port
  std::string path;   // as sent, still percent-encoded, without the query
  std::string query;  // as sent, without the '?'
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // up to recordBodyCap bytes
  std::size_t bodySize = 0;                                  // full length received
  int status = 0;                                            // status answered (0: none)
  std::chrono::system_clock::time_point receivedAt;          // when its handling began
  std::chrono::system_clock::time_point answeredAt;          // when the answer was made

  // The first header of that name, compared without case; empty if none.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Decoded value of one query parameter, if present.
  std::optional<std::string> queryParameter(std::string_view name) const;
};

struct Fault {
  enum class Kind {
    Status,         // answer `status` with `body` (empty: the service envelope for it)
    Delay,          // wait `delay`, then answer normally
    Drop,           // answer normally but close the connection after `dropAfter`
                    // bytes of the answer's body (default: half of it)
    DropRequest,    // close the connection after reading `dropAfter` bytes of the
                    // request's body (default: half of it), without answering;
                    // the request is not processed
    Trickle,        // send the answer in pieces of `chunkSize` bytes, `delay` apart
    MalformedJSON,  // answer 200 with a body that is not valid JSON
    Redirect,       // answer `status` (302 unless a 3xx is given) to `location`
  };
  // Status, MalformedJSON and Redirect replace the answer: the request has no
  // effect. Delay, Drop and Trickle let it take effect (an upload is stored).
  Kind kind = Kind::Status;
  int status = 500;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::string location;
  std::optional<std::size_t> dropAfter;
  std::size_t chunkSize = 16;
  // Matching: the path as sent starts with the injected prefix, or equals it
  // when exactPath is set; `method` empty matches every method; `host` empty
  // matches every host (otherwise the full host name, e.g. "upload.orvanta.com").
  bool exactPath = false;
  std::string method;
  std::string host;
  // The next N matching requests; -1 until cleared.
  int times = -1;

  // Builders: Fault::withStatus(503), Fault::ofKind(Kind::Drop),
  // Fault::delayed(2s), Fault::redirect(307, location), refined with
  // .on(host, method), .forMethod(method), .exact() and .once().
  static Fault ofKind(Kind kind) {
    Fault f;
    f.kind = kind;
    return f;
  }
  static Fault withStatus(int status, std::string body = {}) {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    return f;
  }
  static Fault delayed(std::chrono::milliseconds delay) {
    Fault f = ofKind(Kind::Delay);
    f.delay = delay;
    return f;
  }
  static Fault redirect(int status, std::string location) {
    Fault f = ofKind(Kind::Redirect);
    f.status = status;
    f.location = std::move(location);
    return f;
  }
  Fault on(std::string onHost, std::string onMethod = {}) const {
    Fault f = *this;
    f.host = std::move(onHost);
    f.method = std::move(onMethod);
    return f;
  }
  Fault forMethod(std::string onMethod) const {
    Fault f = *this;
    f.method = std::move(onMethod);
    return f;
  }
  Fault exact() const {
    Fault f = *this;
    f.exactPath = true;
    return f;
  }
  Fault once() const {
    Fault f = *this;
    f.times = 1;
    return f;
  }
};

struct UploadedFile {
  std::string user;
  std::string fileName;  // X-Orva-FileName (or the decoded URL path)
  std::string md5;       // lower-case hex of the stored bytes
  std::size_t size = 0;
  std::string albumUri;  // "/api/v2/album/<key>"
  std::string albumUrlName;
  std::string imageUri;       // "/api/v2/image/<key>-0"
  std::string albumImageUri;  // "/api/v2/album/<albumKey>/image/<key>-0"
  std::string bytes;          // the file's content
  std::vector<std::pair<std::string, std::string>> headers;  // of the upload request, in order
};

class Emulator {
 public:
  // Starts serving; check ok().
  explicit Emulator(EmulatorOptions options = {});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  bool ok() const;
  const std::string& startError() const;
  void stop();

  int port() const;
  // PEM file of the emulator's certificate authority (trust it as ORVANTA_CA_FILE).
  const std::string& caFile() const;
  // libcurl connect-to entries routing api., upload., secure., www. of the domain
  // and the collector host to 127.0.0.1:port, comma-separated.
  std::string connectTo() const;
  const std::string& consumerKey() const;
  const std::string& consumerSecret() const;
  const std::string& domain() const;
  const std::string& analyticsHost() const;
  // "https://api.<domain>", "https://upload.<domain>", "https://<analyticsHost>".
  std::string apiBaseURL() const;
  std::string uploadBaseURL() const;
  std::string collectorBaseURL() const;
  // Shell "export" lines for the port, the routing, the CA file, the domain,
  // the collector host and the consumer key (never the secret).
  std::string shellExports() const;

  // Sets ORVANTA_CONNECT_TO, ORVANTA_CA_FILE, ORVANTA_CONSUMER_KEY,
  // ORVANTA_CONSUMER_SECRET, ORVANTA_DOMAIN and ORVANTA_ANALYTICS_HOST; URL
  // sessions made afterwards reach the emulator. The values it replaces are
  // kept until restoreEnvironment() or destruction puts them back. stop()
  // leaves the routing in place, so that a stopped emulator fails calls
  // locally instead of letting them reach the service.
  void applyEnvironment() const;
  void restoreEnvironment();

  // Accounts. A user gets a root folder node at once. With mfaCode, the
  // password step answers that a one-time code is required until it is given.
  void addUser(const std::string& name, const std::string& password,
               std::optional<std::string> mfaCode = {});
  bool hasUser(const std::string& name) const;
  // Marks the account so that every signed request of it answers as the
  // service does for a suspended account.
  void setUserSuspended(const std::string& user, bool suspended);
  // An access token (key, secret) for the user without a login; empty pair
  // for an unknown user.
  std::pair<std::string, std::string> issueAccessToken(const std::string& user);
  // Invalidates every access token of the user.
  void revokeTokens(const std::string& user);
  // "/api/v2/node/<id>" of the user's root node, or empty.
  std::string rootNodeUri(const std::string& user) const;
  // The user's nodes as service JSON objects (root first, then by creation).
  std::vector<Value> nodesOf(const std::string& user) const;

  // Seeds a node without a request: type "Folder", "Album" or "Page" under
  // parentUri (empty: the user's root). Returns its "/api/v2/node/<id>", or
  // empty when the user or parent is unknown, the parent is no folder, or a
  // sibling has that URL name.
  std::string addNode(const std::string& user, const std::string& type, const std::string& name,
                      const std::string& urlName, const std::string& parentUri = {},
                      const std::string& privacy = "Private");

  // Faults for requests whose path starts with pathPrefix (see Fault).
  void injectFault(const std::string& pathPrefix, Fault fault);
  void clearFaults();

  // Presets the image count of the user's album with that URL name; false if
  // there is no such album.
  bool setAlbumImageCount(const std::string& user, const std::string& albumUrlName, int count);
  // The album's current image count, if the album exists.
  std::optional<int> albumImageCount(const std::string& user,
                                     const std::string& albumUrlName) const;

  // The "Flags" object of the feature-flag endpoint (flag key to a bool,
  // integer, real or string) and its "Date" in seconds since 2001-01-01 UTC
  // (default: the time of each request). Empty until set.
  void setFeatureFlags(Value flags, std::optional<double> dateSince2001 = {});
  // The "Response" object of every user's upload-limits endpoint; a null
  // Value restores the default (image, RAW, sidecar and video limits).
  void setUploadLimits(Value response);
  // The user's cart item count.
  void setCartItemCount(const std::string& user, int count);
  // When down, the collector answers 503 and stores nothing.
  void setCollectorDown(bool down);

  std::vector<RecordedRequest> requests() const;
  // Recorded requests to the service whose path starts with the prefix; the
  // collector's, which the analytics send whenever they like, do not count.
  std::size_t countRequests(std::string_view pathPrefix) const;
  void clearRequests();

  std::vector<UploadedFile> uploads() const;
  // Each stored analytics event: the tracker's event map, with "_method"
  // ("POST" or "GET") and "_schema" (the payload schema, for a POST) added.
  std::vector<Value> analyticsEvents() const;

  // Users (without passwords or secrets), nodes, albums with counts, uploads
  // (name, md5, size, album) and analytics events. The same object is served
  // read-only at GET https://api.<domain>/__emulator/state.
  Value state() const;

  // Runs f(area) on the service area of type Area (a class of
  // testing/areas/, whose header the caller includes) under the lock that
  // serialises the service: the way to an area's own settings. f must not
  // call the emulator.
  template <class Area, class F>
  void withArea(F&& f) {
    withAreaOfType(typeid(Area), [&](ServiceArea& area) { f(static_cast<Area&>(area)); });
  }

  struct Impl;

 private:
  void withAreaOfType(const std::type_info& type, const std::function<void(ServiceArea&)>& f);

  std::unique_ptr<Impl> impl_;
};

}  // namespace OrvantaTesting
