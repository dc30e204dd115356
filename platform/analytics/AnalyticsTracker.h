#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaPlatform {

// A schema-tagged JSON object: a context that travels with an event.
class SelfDescribingJson {
 public:
  // Nothing unless schema is an "iglu:vendor/name/format/version" URI and
  // data is a map.
  static std::optional<SelfDescribingJson> make(std::string schema, Value data);

  const std::string& schema() const { return schema_; }
  const Value& data() const { return data_; }
  // {"schema": ..., "data": ...}
  Value toValue() const;

 private:
  SelfDescribingJson(std::string schema, Value data)
      : schema_(std::move(schema)), data_(std::move(data)) {}
  std::string schema_;
  Value data_;
};

struct StructuredEvent {
  std::string category;
  std::string action;
  std::optional<std::string> label;
  std::optional<std::string> property;
  std::optional<double> value;
  std::vector<SelfDescribingJson> contexts;
};

// Where events go. endpoint is a collector host ("host" or "host:port",
// reached over HTTPS) or a full "http://" or "https://" URL; batches are
// POSTed to its tracker-protocol path.
struct NetworkConfiguration {
  std::string endpoint;
};

struct SubjectConfiguration {
  std::optional<std::string> userId;
  std::optional<std::string> userAgent;
};

struct TrackerConfiguration {
  std::string appId;
  // Adds the host application's version and build, when its bundle has both.
  bool applicationContext = true;
  // Sends the context list base64url-encoded ("cx") rather than as JSON text ("co").
  bool base64Encoding = true;
  // Accepted for compatibility; this platform offers neither a location
  // service nor foreground and background transitions, so they add nothing.
  bool geoLocationContext = false;
  bool lifecycleAutotracking = false;
  // Adds the operating system and machine.
  bool platformContext = true;
  // Adds the client session, kept across restarts; a session ends after
  // sessionTimeout without events.
  bool sessionContext = true;
  std::chrono::milliseconds sessionTimeout = std::chrono::minutes(30);
};

// The request the emitter hands to its transport, and what comes back.
struct CollectorRequest {
  std::string url;
  std::string body;  // JSON
  std::optional<std::string> userAgent;
};

struct CollectorReply {
  int statusCode = 0;  // 0 when no HTTP answer arrived
  ErrorPtr error;      // set when the transfer failed
};

using CollectorTransport =
    std::function<void(const CollectorRequest&, std::function<void(CollectorReply)>)>;

struct EmitterConfiguration {
  // Empty: $XDG_DATA_HOME/orvanta/analytics-<namespace>.sqlite.
  std::string databasePath;
  // Stored events beyond this drop the oldest.
  std::size_t bufferCapacity = 1000;
  std::size_t batchSize = 25;
  std::size_t maxBatchBytes = 40000;
  // Retries after a failed send wait retryDelayMin, doubling up to retryDelayMax.
  std::chrono::milliseconds retryDelayMin = std::chrono::seconds(1);
  std::chrono::milliseconds retryDelayMax = std::chrono::minutes(10);
  // Empty: an HTTP POST through the platform's URL session.
  CollectorTransport transport;
  // Runs a retry after the delay. Empty: a timer on the emitter's queue.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> retryScheduler;
  // How long a tracked event may wait in memory, so that events tracked
  // close together are stored in one transaction. flush(), counting the
  // stored events and the tracker's end store the waiting ones at once.
  std::chrono::milliseconds storeDelay = std::chrono::milliseconds(100);
  // How long destroying the tracker waits for a send in flight.
  std::chrono::milliseconds shutdownTimeout = std::chrono::seconds(2);
  // Milliseconds since 1970. Empty: the system clock.
  std::function<std::int64_t()> clock;
};

// Who the events are about. Safe to use from any thread.
class AnalyticsSubject {
 public:
  explicit AnalyticsSubject(SubjectConfiguration configuration);

  std::optional<std::string> userId() const;
  void setUserId(std::optional<std::string> userId);
  std::optional<std::string> userAgent() const;
  void setUserAgent(std::optional<std::string> userAgent);

 private:
  mutable std::mutex m_;
  std::optional<std::string> userId_;
  std::optional<std::string> userAgent_;
};

// A usage-analytics tracker: events are stored in an SQLite queue (kept
// across restarts until the collector accepted them), those tracked close
// together in one transaction, and sent in batches by an emitter that
// retries with back-off. No call blocks on the network.
class AnalyticsTracker {
 public:
  using Configuration =
      std::variant<TrackerConfiguration, SubjectConfiguration, EmitterConfiguration>;

  // Without a SubjectConfiguration the tracker has no subject. A store that
  // cannot be opened is replaced by one in memory, with a log line.
  static std::shared_ptr<AnalyticsTracker> create(std::string trackerNamespace,
                                                  const NetworkConfiguration& network,
                                                  std::vector<Configuration> configurations);
  // Waits for the events already tracked to be stored and, up to the
  // emitter's shutdownTimeout, for a send in flight. A pending retry is
  // abandoned; unsent events stay stored for the next tracker.
  ~AnalyticsTracker();
  AnalyticsTracker(const AnalyticsTracker&) = delete;
  AnalyticsTracker& operator=(const AnalyticsTracker&) = delete;

  // Queues the event and returns its id at once.
  std::string track(StructuredEvent event);
  // Waits up to timeout for the events tracked so far to be stored and for
  // the sends they start to be answered, so that what the collector took is
  // never sent again. A failed send's retry is not waited for. True when no
  // send is left in flight.
  bool flush(std::chrono::milliseconds timeout);

  std::shared_ptr<AnalyticsSubject> subject() const { return subject_; }
  const std::string& trackerNamespace() const { return namespace_; }
  const std::string& appId() const { return appId_; }
  // The collector URL that batches are POSTed to.
  const std::string& collectorURL() const { return collectorURL_; }
  // Events stored and not yet accepted, counted after every earlier track.
  std::size_t storedEventCount() const;

  struct Impl;

 private:
  AnalyticsTracker() = default;

  std::string namespace_;
  std::string appId_;
  std::string collectorURL_;
  std::shared_ptr<AnalyticsSubject> subject_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace OrvantaPlatform
