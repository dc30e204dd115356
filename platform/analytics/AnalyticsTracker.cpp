/*
 * Records structured events on the callers' threads, keeps them in an SQLite queue and posts them
 * in batches to a Snowplow collector. track() builds a payload and adds it to a mutex-guarded
 * list; a serial queue later takes the whole list, adds contexts, stores it in one transaction and
 * sends the oldest stored events. An event leaves the store once the collector accepts or refuses
 * it, when it cannot be read, or when newer events push it past the capacity. One request is in
 * flight at a time, and a failed one is tried again after a growing delay. Store, session and
 * retry state belong to the serial queue, while the waiting events and the sending flag are shared
 * under mutexes.
 */
#include "orvanta/platform/analytics/AnalyticsTracker.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvanta/platform/base/TextUtilities.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/data/UUID.h"
#include "orvanta/platform/net/URLSession.h"
#include "orvanta/platform/storage/UserFolders.h"
#include "orvanta/platform/system/Bundle.h"
#include "orvanta/platform/system/MachineInfo.h"
#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaPlatform {

namespace {

// Schema names written into the JSON: payload_data wraps the events of one request, contexts wraps
// the context list of one event, and the other three label single entries of that list.
constexpr const char* kPayloadSchema =
    "iglu:com.snowplowanalytics.snowplow/payload_data/jsonschema/1-0-4";
constexpr const char* kContextsSchema =
    "iglu:com.snowplowanalytics.snowplow/contexts/jsonschema/1-0-1";
constexpr const char* kSessionSchema =
    "iglu:com.snowplowanalytics.snowplow/client_session/jsonschema/1-0-2";
constexpr const char* kDesktopSchema =
    "iglu:com.snowplowanalytics.snowplow/desktop_context/jsonschema/1-0-0";
constexpr const char* kApplicationSchema =
    "iglu:com.snowplowanalytics.mobile/application/jsonschema/1-0-0";
constexpr const char* kCollectorPath = "/com.snowplowanalytics.snowplow/tp2";
constexpr const char* kTrackerVersion = "cpp-1.0.0";
// SQLite's own name for a database without a file; EventStore::open() creates no folder or file
// for it.
constexpr const char* kMemoryStore = ":memory:";

void logProblem(const std::string& message) {
  SystemLog::write("OrvantaPlatform", "Analytics", LogType::Error, message);
}

// Empty text is not a number here, which makes isIgluURI() turn down a version with a gap such as
// "1--4".
bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "iglu:vendor/name/format/M-R-A"
bool isIgluURI(std::string_view s) {
  constexpr std::string_view kPrefix = "iglu:";
  if (!s.starts_with(kPrefix)) return false;
  s.remove_prefix(kPrefix.size());
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto slash = s.find('/', start);
    // With no further slash the count is npos, so substr() takes the rest of the text as the last
    // part.
    parts.push_back(s.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 4) return false;
  for (auto p : parts)
    if (p.empty()) return false;
  auto version = parts[3];
  // The version is cut at its first two dashes and whatever follows must be digits: "1-0-4" gives
  // 1, 0 and 4, "1-0" has no second dash, and "1-0-4-2" fails because its last piece would be
  // "4-2".
  auto d1 = version.find('-');
  auto d2 = d1 == std::string_view::npos ? d1 : version.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  return isDigits(version.substr(0, d1)) && isDigits(version.substr(d1 + 1, d2 - d1 - 1)) &&
         isDigits(version.substr(d2 + 1));
}

// std::to_chars writes the shortest text that reads back as the same double and ignores the
// locale, so the decimal sign is a point everywhere. 32 bytes hold any double in this form.
std::string numberText(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Standard Base64 turned into the URL alphabet, without padding: the single byte "a" encodes to
// "YQ==" and leaves as "YQ".
std::string base64URL(std::string_view bytes) {
  std::string s = base64Encode(Data(bytes.begin(), bytes.end()));
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// UTC text with three digits of milliseconds. 1500 splits into 1 second and 500, so the text ends
// in ":01.500Z".
std::string isoTimestamp(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
}

std::int64_t systemMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string collectorURLFor(const std::string& endpoint) {
  // An endpoint that names its own scheme keeps it, and one without gets https. Trailing slashes
  // go first because the collector path starts with one.
  std::string base = endpoint;
  if (base.find("://") == std::string::npos) base = "https://" + base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + kCollectorPath;
}

// Namespaces name the store file; anything but [A-Za-z0-9._-] becomes "_".
std::string fileSafe(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  // A leading dot or an empty name gets a "_" in front: ".." becomes "_.." and "" becomes "_", so
  // the result is never empty, hidden or a folder reference.
  if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
  return out;
}

// Prepared SQL with bound parameters only.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql, unsigned flags = 0) {
    // A failed prepare leaves stmt_ null; reset() and bind() then do nothing and step() gives
    // SQLITE_ERROR, so callers can chain calls and check only the last result.
    if (sqlite3_prepare_v3(db, sql, -1, flags, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // Ready to be bound and run again.
  Statement& reset() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    return *this;
  }
  Statement& bind(int index, std::string_view text) {
    if (stmt_)
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    // SQLITE_TRANSIENT has SQLite copy the text during the bind, so the view may point at a
    // temporary.
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  bool run() { return step() == SQLITE_DONE; }
  // integer() and text() read the current row, so they are valid only after step() gave
  // SQLITE_ROW.
  std::int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) {
    // sqlite3_column_text() comes before sqlite3_column_bytes(), since the first call may convert
    // the value and the length must be that of the converted text. A NULL column reads as "".
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : "";
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// SQLite's words for the last failure on db, with the system's reason when a
// file operation failed ("unable to open database file (Permission denied)").
// SQLite keeps that reason only for some calls; else it is still in errno
// when this runs right after the failed call.
std::string failureOf(sqlite3* db) {
  // Taken first, because the SQLite calls below could change errno.
  const int saved = errno;
  std::string text = sqlite3_errmsg(db);
  // The low byte is the primary result code; masking lets extended codes, such as the many kinds
  // of SQLITE_IOERR, reach the same case.
  switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_PERM:
      if (int e = sqlite3_system_errno(db) ? sqlite3_system_errno(db) : saved)
        text += " (" + std::string(std::strerror(e)) + ")";
      break;
    default:
      break;
  }
  return text;
}

// The persistent event queue, plus a small key-value table for the session.
class EventStore {
 public:
  // Opens or creates the store at path. On failure the result is null and *problem holds the
  // reason, so problem must not be null.
  static std::unique_ptr<EventStore> open(const std::string& path, std::string* problem) {
    if (path != kMemoryStore) {
      auto folder = std::filesystem::path(path).parent_path();
      if (!folder.empty()) makePrivateFolder(folder);
      // Created owner-only before SQLite opens it; its journal files follow.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // The descriptor only served to create the file with its mode. A failure here is left for
      // sqlite3_open_v2() to report.
      if (fd >= 0) ::close(fd);
    }
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      *problem = db ? failureOf(db) : "out of memory";
      // SQLite usually hands out a handle even when opening fails, and it has to be closed. The
      // message is read before that, while the handle is still valid.
      sqlite3_close_v2(db);
      return nullptr;
    }
    // Another connection holding the lock is waited for up to two seconds before a call fails with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 2000);
    // WAL with synchronous=NORMAL: a commit only appends to the log; the log
    // is synced at checkpoints, so a crash of the machine (not of the
    // process) may lose the last commits, never the store.
    const char* setup =
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=NORMAL;"
        "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " payload TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS state (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
    char* err = nullptr;
    if (sqlite3_exec(db, setup, nullptr, nullptr, &err) != SQLITE_OK) {
      *problem = failureOf(db);
      sqlite3_free(err);
      sqlite3_close_v2(db);
      return nullptr;
    }
    return std::unique_ptr<EventStore>(new EventStore(db, path == kMemoryStore));
  }

  ~EventStore() {
    // Members are destroyed only after this body has run, so the statements are finalized by hand
    // before the database is closed.
    insert_.reset();
    trim_.reset();
    remove_.reset();
    setState_.reset();
    sqlite3_close_v2(db_);
  }

  bool inMemory() const { return inMemory_; }

  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
  // halfway through a batch.
  bool begin() { return exec("BEGIN IMMEDIATE"); }
  bool commit() { return exec("COMMIT"); }
  void rollback() { exec("ROLLBACK"); }

  bool insert(const std::string& payload) {
    if (!cached(insert_, "INSERT INTO events (payload) VALUES (?1)").bind(1, payload).run())
      return false;
    // The count is kept up only when it is already known; otherwise trim() will ask the database.
    if (rows_) ++*rows_;
    return true;
  }

  // Keeps the newest capacity events; deletes only when there are more.
  bool trim(std::size_t capacity) {
    // Counted once and then kept current by insert(), so a store below its capacity costs no query
    // here.
    if (!rows_) rows_ = count();
    if (*rows_ <= capacity) return true;
    // The subquery finds the newest id that no longer fits. With capacity 3 and ids 1 to 5, the
    // order 5, 4, 3, 2, 1 at offset 3 gives 2, so ids 1 and 2 go and 3, 4, 5 stay.
    bool ok = cached(trim_,
                     "DELETE FROM events WHERE id <="
                     " (SELECT id FROM events ORDER BY id DESC LIMIT 1 OFFSET ?1)")
                  .bind(1, static_cast<std::int64_t>(capacity))
                  .run();
    rows_.reset();
    return ok;
  }

  // What a rolled-back transaction leaves is counted again when needed.
  void forgetCount() { rows_.reset(); }

  std::vector<std::pair<std::int64_t, std::string>> oldest(std::size_t limit) {
    std::vector<std::pair<std::int64_t, std::string>> rows;
    // Ids grow with each insert, so ordering by id gives the events in the order they were stored.
    Statement s(db_, "SELECT id, payload FROM events ORDER BY id LIMIT ?1");
    s.bind(1, static_cast<std::int64_t>(limit));
    while (s.step() == SQLITE_ROW) rows.emplace_back(s.integer(0), s.text(1));
    return rows;
  }

  // Ids may name rows that trim() has deleted while their request was under way. AUTOINCREMENT
  // never hands out an id twice, so such a delete matches nothing and cannot hit a newer event.
  void remove(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    bool txn = begin();
    for (auto id : ids) cached(remove_, "DELETE FROM events WHERE id = ?1").bind(1, id).run();
    // When the commit fails, the rollback keeps the events in the store, and a later send reads
    // them again.
    if (txn && !commit()) rollback();
    rows_.reset();
  }

  std::size_t count() {
    Statement s(db_, "SELECT COUNT(*) FROM events");
    return s.step() == SQLITE_ROW ? static_cast<std::size_t>(s.integer(0)) : 0;
  }

  std::optional<std::string> state(std::string_view key) {
    Statement s(db_, "SELECT value FROM state WHERE key = ?1");
    s.bind(1, key);
    if (s.step() == SQLITE_ROW) return s.text(0);
    return std::nullopt;
  }

  bool setState(std::string_view key, std::string_view value) {
    // The key is the primary key, so a second write replaces the first value.
    return cached(setState_, "INSERT OR REPLACE INTO state (key, value) VALUES (?1, ?2)")
        .bind(1, key)
        .bind(2, value)
        .run();
  }

  // Right after the failed call, while errno still holds its reason.
  std::string lastError() const { return failureOf(db_); }

 private:
  EventStore(sqlite3* db, bool inMemory) : db_(db), inMemory_(inMemory) {}
  bool exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // The statements run for every event are prepared once.
  Statement& cached(std::unique_ptr<Statement>& slot, const char* sql) {
    if (!slot) slot = std::make_unique<Statement>(db_, sql, SQLITE_PREPARE_PERSISTENT);
    // Each use starts from a reset statement without bindings, so nothing of the previous run
    // carries over. The statement is shared, so a caller must finish with it before asking for the
    // same slot again.
    return slot->reset();
  }

  sqlite3* db_;
  bool inMemory_;
  std::optional<std::size_t> rows_;  // events stored, when known
  // Finalized before the database is closed (declared after db_).
  std::unique_ptr<Statement> insert_, trim_, remove_, setState_;
};

// The whole text has to be one integer that fits: "12" gives 12, while "", "12x" and a number
// beyond 64 bits give nothing.
std::optional<std::int64_t> parseInteger(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(text->data(), text->data() + text->size(), v);
  if (r.ec != std::errc() || r.ptr != text->data() + text->size()) return std::nullopt;
  return v;
}

// The operating system and machine.
Value platformContext() {
  Map m{{"osType", "Linux"}, {"osVersion", MachineInfo::osVersion().text()}};
  m.set("osIs64Bit", sizeof(void*) == 8);
  if (auto raw = MachineInfo::modelProperty()) {
    // The raw property can end in a zero byte, a newline or spaces; every trailing byte up to and
    // including a space is cut.
    std::string model(raw->begin(), raw->end());
    while (!model.empty() && static_cast<unsigned char>(model.back()) <= ' ') model.pop_back();
    if (!model.empty()) m.set("deviceModel", model);
  }
  // hardware_concurrency() returns 0 when the number is unknown, and the field is then left out.
  if (unsigned n = std::thread::hardware_concurrency()) m.set("deviceProcessorCount", n);
  return m;
}

// The host application's version and build, when its bundle gives both.
std::optional<Value> applicationContext() {
  auto bundle = Bundle::main();
  if (!bundle) return std::nullopt;
  const Value* version = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
  const Value* build = bundle->objectForInfoDictionaryKey("CFBundleVersion");
  if (!version || !version->asString() || !build || !build->asString()) return std::nullopt;
  return Value(Map{{"version", *version->asString()}, {"build", *build->asString()}});
}

// The default transport, used when the configuration brings none. The returned function holds the
// session, which therefore lives as long as any copy of that function.
CollectorTransport sessionTransport() {
  auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration());
  return [session](const CollectorRequest& request, std::function<void(CollectorReply)> done) {
    auto url = URL::parse(request.url);
    if (!url) {
      // done runs here before the transport has returned, as it does for a missing task below.
      // Callers must have their state in order before they call the transport.
      done(CollectorReply{0, makeError(Error::kURLErrorDomain, URLError::kBadURL,
                                       "The collector URL is not valid.")});
      return;
    }
    URLRequest r(*url);
    r.setHTTPMethod("POST");
    r.setValue("application/json; charset=utf-8", "Content-Type");
    if (request.userAgent) r.setValue(*request.userAgent, "User-Agent");
    r.setHTTPBody(Data(request.body.begin(), request.body.end()));
    auto task = session->dataTask(
        r, [done](const std::optional<Data>&, std::shared_ptr<const HTTPURLResponse> response,
                  ErrorPtr error) {
          CollectorReply reply;
          // A failed request may come with an error and no response, so the status is set only
          // when there is one. onReply() looks at the error first.
          reply.error = error;
          if (response) reply.statusCode = response->statusCode();
          done(std::move(reply));
        });
    if (!task) {
      done(CollectorReply{0, makeError(Error::kURLErrorDomain, URLError::kUnknown,
                                       "The session no longer takes tasks.")});
      return;
    }
    task->resume();
  };
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<SelfDescribingJson> SelfDescribingJson::make(std::string schema, Value data) {
  // Both conditions are checked before anything is built: a well-formed iglu URI with four parts,
  // and data that is a JSON object.
  if (!isIgluURI(schema) || !data.isMap()) return std::nullopt;
  return SelfDescribingJson(std::move(schema), std::move(data));
}

Value SelfDescribingJson::toValue() const {
  return Map{{"schema", schema_}, {"data", data_}};
}

AnalyticsSubject::AnalyticsSubject(SubjectConfiguration configuration)
    : userId_(std::move(configuration.userId)), userAgent_(std::move(configuration.userAgent)) {}

std::optional<std::string> AnalyticsSubject::userId() const {
  // The subject is read on callers' threads in track() and on the tracker's queue when sending, so
  // each access takes the lock and getters return copies.
  std::lock_guard lock(m_);
  return userId_;
}

void AnalyticsSubject::setUserId(std::optional<std::string> userId) {
  std::lock_guard lock(m_);
  userId_ = std::move(userId);
}

std::optional<std::string> AnalyticsSubject::userAgent() const {
  std::lock_guard lock(m_);
  return userAgent_;
}

void AnalyticsSubject::setUserAgent(std::optional<std::string> userAgent) {
  std::lock_guard lock(m_);
  userAgent_ = std::move(userAgent);
}

// Everything below runs on `queue` unless noted.
struct AnalyticsTracker::Impl : std::enable_shared_from_this<AnalyticsTracker::Impl> {
  // The session as it is written to the state table. Times are milliseconds since the epoch; index
  // counts sessions and eventIndex counts events within the current one.
  struct Session {
    std::string userId;
    std::optional<std::string> id;
    std::optional<std::string> previousId;
    std::int64_t index = 0;
    std::string firstEventId;
    std::int64_t firstEventTime = 0;
    std::int64_t eventIndex = 0;
    std::int64_t lastEventTime = 0;
  };

  // An event tracked and not yet stored.
  struct Tracked {
    Map payload;
    std::vector<SelfDescribingJson> contexts;
    std::string eventId;
    std::int64_t time = 0;
  };

  TrackerConfiguration tracker;
  EmitterConfiguration emitter;
  std::string url;
  std::shared_ptr<AnalyticsSubject> subject;
  DispatchQueuePtr queue;
  // Null when neither the file nor the in-memory store could be opened; batches are then discarded
  // and nothing is sent.
  std::unique_ptr<EventStore> store;
  std::optional<Value> platform;
  std::optional<Value> application;
  std::optional<std::string> fixedContexts;  // see fixedContextsJSON()
  std::optional<Session> session;

  bool stopped = false;
  // inFlight, retryPending and stopped together gate sendIfReady(): any one of them being set
  // holds back the next request.
  bool inFlight = false;
  std::vector<std::int64_t> inFlightIds;
  bool retryPending = false;
  // Failed sends in a row; retryDelay() grows with it and an accepted or refused batch sets it
  // back to 0.
  int failures = 0;

  // Events waiting to be stored together, guarded by trackedMutex; filled on
  // the callers' threads.
  std::mutex trackedMutex;
  std::vector<Tracked> tracked;
  bool storeScheduled = false;

  // Mirrors inFlight for the destructor, which waits off the queue.
  std::mutex sendingMutex;
  std::condition_variable sendingDone;
  bool sending = false;

  // track() calls this on the caller's thread and sendIfReady() on the queue, so a configured
  // clock must bear calls from several threads.
  std::int64_t now() const { return emitter.clock ? emitter.clock() : systemMillis(); }

  void loadSession() {
    Session s;
    s.userId = store->state("session.userId").value_or("");
    // A first run has no user id yet. The new one reaches the store with the next saveSession(),
    // in the same transaction as the events that carry it.
    if (s.userId.empty()) s.userId = makeUUIDString(true);
    s.id = store->state("session.id");
    s.previousId = store->state("session.previousId");
    s.index = parseInteger(store->state("session.index")).value_or(0);
    s.firstEventId = store->state("session.firstEventId").value_or("");
    s.firstEventTime = parseInteger(store->state("session.firstEventTime")).value_or(0);
    s.eventIndex = parseInteger(store->state("session.eventIndex")).value_or(0);
    s.lastEventTime = parseInteger(store->state("session.lastEventTime")).value_or(0);
    session = std::move(s);
  }

  void saveSession() {
    // Needs a loaded session. An absent id or previousId is skipped rather than written as empty
    // text, so it loads as absent again.
    const Session& s = *session;
    store->setState("session.userId", s.userId);
    if (s.id) store->setState("session.id", *s.id);
    if (s.previousId) store->setState("session.previousId", *s.previousId);
    store->setState("session.index", std::to_string(s.index));
    store->setState("session.firstEventId", s.firstEventId);
    store->setState("session.firstEventTime", std::to_string(s.firstEventTime));
    store->setState("session.eventIndex", std::to_string(s.eventIndex));
    store->setState("session.lastEventTime", std::to_string(s.lastEventTime));
  }

  // Counts the event into the session and describes the result, so it must run exactly once per
  // event, in storing order.
  Value sessionContext(const std::string& eventId, std::int64_t time) {
    if (!session) loadSession();
    Session& s = *session;
    auto timeout = static_cast<std::int64_t>(tracker.sessionTimeout.count());
    // The gap must exceed the timeout: with 1000 ms and a last event at 5000, an event at 6000
    // stays in the session and one at 6001 opens a new one.
    if (!s.id || time - s.lastEventTime > timeout) {
      s.previousId = s.id;
      s.id = makeUUIDString(true);
      s.index += 1;
      s.firstEventId = eventId;
      s.firstEventTime = time;
      s.eventIndex = 0;
    }
    // Raised after a possible reset to 0, so the first event of a session has index 1.
    s.eventIndex += 1;
    // Threads can enqueue events in another order than their times. The maximum keeps the last
    // time from moving back, which would stretch the next gap.
    s.lastEventTime = std::max(s.lastEventTime, time);
    Map m{{"userId", s.userId},
          {"sessionId", *s.id},
          {"sessionIndex", Value(static_cast<long long>(s.index))}};
    m.set("previousSessionId", s.previousId ? Value(*s.previousId) : Value());
    m.set("storageMechanism", store->inMemory() ? "MEMORY" : "SQLITE");
    m.set("firstEventId", s.firstEventId);
    m.set("firstEventTimestamp", isoTimestamp(s.firstEventTime));
    m.set("eventIndex", Value(static_cast<long long>(s.eventIndex)));
    return m;
  }

  // At least 1, so a configured capacity of 0 still keeps the newest event.
  std::size_t capacity() const { return std::max<std::size_t>(emitter.bufferCapacity, 1); }

  // Any thread. The first event of a batch schedules the batch's store.
  void enqueue(Tracked event) {
    {
      std::lock_guard lock(trackedMutex);
      tracked.push_back(std::move(event));
      // Only the newest are kept in the store; older ones need not wait.
      if (tracked.size() > capacity()) tracked.erase(tracked.begin());
      // A run is already scheduled and will take this event along with the others.
      if (storeScheduled) return;
      storeScheduled = true;
    }
    // A weak pointer, so that a delayed run does not keep the tracker's state alive after the
    // tracker is gone.
    std::weak_ptr<Impl> weak = weak_from_this();
    auto run = [weak] {
      if (auto s = weak.lock()) s->storeTracked();
    };
    if (emitter.storeDelay.count() > 0)
      queue->asyncAfter(emitter.storeDelay, std::move(run));
    else
      queue->async(std::move(run));
  }

  // Stores every event tracked so far in one transaction.
  void storeTracked() {
    std::vector<Tracked> batch;
    {
      std::lock_guard lock(trackedMutex);
      // The list is emptied and the flag cleared under one lock. An event added just before is in
      // this batch, and one added just after schedules a new run; none is left without a run.
      batch.swap(tracked);
      storeScheduled = false;
    }
    if (batch.empty() || !store) return;
    // If the transaction cannot be started, the inserts still run and each commits on its own.
    bool txn = store->begin();
    bool stored = true;
    // Read where the step fails: the rollback clears it.
    std::string problem;
    auto failed = [&] {
      problem = store->lastError();
      return false;
    };
    for (auto& event : batch) {
      if (!store->insert(payloadText(std::move(event)))) {
        stored = failed();
        break;
      }
    }
    if (stored && !store->trim(capacity())) stored = failed();
    // Saved inside the transaction, so the session counters and the events that carry them are
    // committed or rolled back together.
    if (stored && tracker.sessionContext) saveSession();
    if (txn) {
      if (stored && !store->commit()) stored = failed();
      if (!stored) store->rollback();
    }
    if (!stored) {
      store->forgetCount();
      logProblem("Could not store " + std::to_string(batch.size()) +
                 " analytics events: " + problem);
      session.reset();  // reloaded from what was committed
      return;
    }
    sendIfReady();
  }

  // The JSON of the platform and application contexts, the same for every
  // event; written once.
  const std::string& fixedContextsJSON() {
    // Empty text is a valid result, when neither context is present; the unset optional is what
    // marks it as not written yet.
    if (!fixedContexts) {
      std::string text;
      if (platform) text = Value(Map{{"schema", kDesktopSchema}, {"data", *platform}}).toJSON();
      if (application) {
        if (!text.empty()) text += ',';
        text += Value(Map{{"schema", kApplicationSchema}, {"data", *application}}).toJSON();
      }
      fixedContexts = std::move(text);
    }
    return *fixedContexts;
  }

  // The event's payload with its contexts, as stored. The contexts' document
  // is joined from the compact JSON of its entries.
  std::string payloadText(Tracked event) {
    Map& payload = event.payload;
    std::string entries;
    auto add = [&entries](const std::string& json) {
      if (!entries.empty()) entries += ',';
      entries += json;
    };
    // The event's own contexts come first, then the fixed ones, then the session.
    for (const auto& c : event.contexts) add(c.toValue().toJSON());
    if (const std::string& fixed = fixedContextsJSON(); !fixed.empty()) add(fixed);
    if (tracker.sessionContext)
      add(Value(
              Map{{"schema", kSessionSchema}, {"data", sessionContext(event.eventId, event.time)}})
              .toJSON());
    // Without any entries the payload gets no context field at all.
    if (!entries.empty()) {
      std::string text =
          "{\"schema\":" + Value(kContextsSchema).toJSON() + ",\"data\":[" + entries + "]}";
      // The contexts travel as "cx" in URL-safe Base64 or as "co" in plain JSON text, never both.
      if (tracker.base64Encoding)
        payload.set("cx", base64URL(text));
      else
        payload.set("co", std::move(text));
    }
    return Value(std::move(payload)).toJSON();
  }

  // A stored payload with its send time, as compact JSON; nothing when it is
  // not a JSON object. The stored text is the compact JSON this tracker
  // wrote, so the time is added to it as text; a payload that already names
  // a send time is read and written again.
  static std::optional<std::string> withSendTime(std::string_view text, const std::string& stm,
                                                 std::int64_t sent) {
    // The accept() check matters because the text is pasted into the request body unparsed; one
    // damaged row would otherwise spoil the JSON of the whole batch.
    const std::string_view trimmedText = trimmed(text);
    if (trimmedText.size() < 2 || trimmedText.front() != '{' || trimmedText.back() != '}' ||
        !nlohmann::json::accept(trimmedText)) {
      return std::nullopt;
    }
    // A plain text search, which also matches a value, such as a category of "stm". That only
    // costs the slower path, which gives a correct result either way.
    if (trimmedText.find("\"stm\"") != std::string_view::npos) {
      auto parsed = Value::fromJSON(trimmedText);
      if (!parsed || !parsed->isMap()) return std::nullopt;
      parsed->asMap()->set("stm", std::to_string(sent));
      return parsed->toJSON();
    }
    // The closing brace is cut and put back after the new field: {"e":"se"} becomes {"e":"se",
    // then a comma, the send time and }.
    std::string event(trimmedText.substr(0, trimmedText.size() - 1));
    if (trimmed(std::string_view(event).substr(1)).empty()) event.resize(1);  // "{}"
    // An object without fields is down to "{" here and must not get a comma.
    if (event.size() > 1) event += ',';
    event += stm;
    event += '}';
    return event;
  }

  void sendIfReady() {
    // Goes round again only when all rows just read were unreadable and have been removed;
    // otherwise it returns with a request under way or nothing to send.
    while (!stopped && !inFlight && !retryPending && store) {
      auto rows = store->oldest(std::max<std::size_t>(emitter.batchSize, 1));
      if (rows.empty()) return;
      std::int64_t sent = now();
      std::vector<std::int64_t> ids, unreadable;
      std::size_t bytes = 0;
      // One send time for the whole batch, written once as a field that withSendTime() appends to
      // each event.
      const std::string stm = "\"stm\":" + Value(std::to_string(sent)).toJSON();
      std::string data;
      for (auto& [id, text] : rows) {
        auto event = withSendTime(text, stm, sent);
        if (!event) {
          unreadable.push_back(id);
          continue;
        }
        // The limit counts stored text, without send times and commas. The first readable event is
        // taken whatever its size, or one above the limit would block the queue for good. Stopping
        // at the first that does not fit keeps the order.
        if (!ids.empty() && bytes + text.size() > emitter.maxBatchBytes) break;
        bytes += text.size();
        if (!data.empty()) data += ',';
        data += *event;
        ids.push_back(id);
      }
      if (!unreadable.empty()) {
        logProblem("Dropped " + std::to_string(unreadable.size()) +
                   " unreadable analytics events.");
        store->remove(unreadable);
      }
      if (ids.empty()) continue;
      // Set before the transport is called, as it may reply before it returns.
      inFlight = true;
      inFlightIds = std::move(ids);
      {
        std::lock_guard lock(sendingMutex);
        sending = true;
      }
      CollectorRequest request{
          url, "{\"schema\":" + Value(kPayloadSchema).toJSON() + ",\"data\":[" + data + "]}",
          subject ? subject->userAgent() : std::nullopt};
      std::weak_ptr<Impl> weak = weak_from_this();
      // The reply may arrive on any thread, so it is passed on to the queue, where onReply() may
      // touch the state. Even an immediate reply is handled only after this function has returned.
      emitter.transport(request, [weak](CollectorReply reply) {
        auto self = weak.lock();
        if (!self) return;
        self->queue->async([weak, reply = std::move(reply)] {
          if (auto s = weak.lock()) s->onReply(reply);
        });
      });
      return;
    }
  }

  // Statuses after which the events are dropped instead of sent again. Others outside 200 to 299,
  // such as 404 or 503, lead to a retry.
  static bool refused(int status) {
    return status == 400 || status == 401 || status == 403 || status == 410 || status == 422;
  }

  std::chrono::milliseconds retryDelay() const {
    // Doubles with each failure up to the maximum. With 1000 and 5000 ms the delays are 1000,
    // 2000, 4000, then 8000 cut to 5000. Starting from at least 1 ms lets the doubling grow, and
    // the loop ends at the maximum, so many failures cannot overflow it.
    auto delay = std::max(emitter.retryDelayMin, std::chrono::milliseconds(1));
    for (int i = 1; i < failures && delay < emitter.retryDelayMax; ++i) delay *= 2;
    return std::min(delay, std::max(emitter.retryDelayMax, emitter.retryDelayMin));
  }

  void onReply(const CollectorReply& reply) {
    inFlight = false;
    // Taken out before sendIfReady() below, which fills inFlightIds for the next request.
    auto ids = std::move(inFlightIds);
    inFlightIds.clear();
    bool accepted = !reply.error && reply.statusCode >= 200 && reply.statusCode < 300;
    if (accepted || (!reply.error && refused(reply.statusCode))) {
      if (!accepted)
        logProblem("The analytics collector refused " + std::to_string(ids.size()) +
                   " events with status " + std::to_string(reply.statusCode) + ".");
      if (store) store->remove(ids);
      failures = 0;
      // The next batch goes out at once, so a backlog drains without waiting for new events.
      sendIfReady();
    } else if (!stopped) {
      scheduleRetry();
    }
    // If sendIfReady() has started another request, sending stays true, so flush() waits on
    // through the whole backlog. After a failure it turns false, although the events are still
    // stored.
    if (!inFlight) {
      std::lock_guard lock(sendingMutex);
      sending = false;
      sendingDone.notify_all();
    }
  }

  void scheduleRetry() {
    failures += 1;
    // Keeps newly stored events from starting a request before the delay is over.
    retryPending = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    auto retry = [weak] {
      auto self = weak.lock();
      if (!self) return;
      // A configured scheduler may call back on any thread, so the state is changed on the queue.
      self->queue->async([weak] {
        if (auto s = weak.lock()) {
          s->retryPending = false;
          s->sendIfReady();
        }
      });
    };
    if (emitter.retryScheduler)
      emitter.retryScheduler(retryDelay(), std::move(retry));
    else
      queue->asyncAfter(retryDelay(), std::move(retry));
  }
};

std::shared_ptr<AnalyticsTracker> AnalyticsTracker::create(
    std::string trackerNamespace, const NetworkConfiguration& network,
    std::vector<Configuration> configurations) {
  auto impl = std::make_shared<Impl>();
  std::shared_ptr<AnalyticsSubject> subject;
  // When a kind of configuration appears more than once, the last one wins. Without a subject
  // configuration the subject stays null.
  for (auto& c : configurations) {
    if (auto* t = std::get_if<TrackerConfiguration>(&c)) impl->tracker = std::move(*t);
    if (auto* s = std::get_if<SubjectConfiguration>(&c))
      subject = std::make_shared<AnalyticsSubject>(std::move(*s));
    if (auto* e = std::get_if<EmitterConfiguration>(&c)) impl->emitter = std::move(*e);
  }
  impl->url = collectorURLFor(network.endpoint);
  impl->subject = subject;
  impl->queue = DispatchQueue::makeSerial("AnalyticsTracker." + trackerNamespace);
  // The transport, contexts, URL and store are all set before the first task is queued, so the
  // queue sees them complete without a lock.
  if (!impl->emitter.transport) impl->emitter.transport = sessionTransport();
  if (impl->tracker.platformContext) impl->platform = platformContext();
  if (impl->tracker.applicationContext) impl->application = applicationContext();

  std::string path = impl->emitter.databasePath;
  if (path.empty())
    path = (userDataFolder() / "orvanta" / ("analytics-" + fileSafe(trackerNamespace) + ".sqlite"))
               .string();
  std::string problem;
  impl->store = EventStore::open(path, &problem);
  // A failed file store is replaced by one in memory, whose events do not outlive the process.
  // When memory was asked for already, a second try is skipped.
  if (!impl->store && path != kMemoryStore) {
    logProblem("Could not open the analytics store " + path + ": " + problem +
               ". Events are kept in memory.");
    impl->store = EventStore::open(kMemoryStore, &problem);
  }
  if (!impl->store) logProblem("Could not open an analytics store: " + problem);

  auto tracker = std::shared_ptr<AnalyticsTracker>(new AnalyticsTracker());
  // Moved only now, because the queue's label and the file name above still needed it.
  tracker->namespace_ = std::move(trackerNamespace);
  tracker->appId_ = impl->tracker.appId;
  tracker->collectorURL_ = impl->url;
  tracker->subject_ = std::move(subject);
  tracker->impl_ = impl;
  // Events left by an earlier run go out first.
  impl->queue->async([weak = std::weak_ptr<Impl>(impl)] {
    if (auto s = weak.lock()) s->sendIfReady();
  });
  return tracker;
}

AnalyticsTracker::~AnalyticsTracker() {
  Impl& impl = *impl_;
  // sync() returns once the waiting events are stored, so they are there for a later run when the
  // store is a file.
  impl.queue->sync([&impl] {
    impl.stopped = true;  // stores what waits, sends nothing more
    impl.storeTracked();
  });
  // A reply that arrives in time still removes what the collector took.
  std::unique_lock lock(impl.sendingMutex);
  // The wait is off the queue, since onReply() needs the queue to remove the sent events and clear
  // the flag. It ends after shutdownTimeout at the latest, and events without a reply by then stay
  // in the store.
  impl.sendingDone.wait_for(lock, impl.emitter.shutdownTimeout, [&impl] { return !impl.sending; });
}

// Returns the event's id, or "" when the event is dropped for lack of a category or action. The id
// is made before storing, so it does not prove that the event was stored.
std::string AnalyticsTracker::track(StructuredEvent event) {
  if (event.category.empty() || event.action.empty()) {
    logProblem("A structured event needs a category and an action; it was dropped.");
    return "";
  }
  std::string eventId = makeUUIDString(true);
  // Taken on the caller's thread, so neither the store delay nor a busy queue shifts the event's
  // time.
  std::int64_t time = impl_->now();
  Map p{{"e", "se"}, {"se_ca", std::move(event.category)}, {"se_ac", std::move(event.action)}};
  if (event.label) p.set("se_la", std::move(*event.label));
  if (event.property) p.set("se_pr", std::move(*event.property));
  // Infinity and NaN are left out and the event goes on without a value.
  if (event.value && std::isfinite(*event.value)) p.set("se_va", numberText(*event.value));
  p.set("eid", eventId);
  p.set("dtm", std::to_string(time));
  p.set("tv", kTrackerVersion);
  p.set("p", "pc");
  p.set("aid", appId_);
  p.set("tna", namespace_);
  if (subject_) {
    if (auto uid = subject_->userId()) p.set("uid", std::move(*uid));
    // The user agent is recorded as it is now; the request header takes the one that is set when
    // the batch is sent.
    if (auto ua = subject_->userAgent()) p.set("ua", std::move(*ua));
  }
  impl_->enqueue(Impl::Tracked{std::move(p), std::move(event.contexts), eventId, time});
  return eventId;
}

// Stores what waits without regard to storeDelay, then waits for sending to pause. True means that
// no request is under way, not that every event was delivered: a failed send waiting for its retry
// also ends the wait.
bool AnalyticsTracker::flush(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Shared: a queue that is slower than the wait signals into live memory.
  auto stored = std::make_shared<DispatchSemaphore>(0);
  impl_->queue->async([weak = std::weak_ptr<Impl>(impl_), stored] {
    if (auto s = weak.lock()) s->storeTracked();
    stored->signal();
  });
  // Both waits share one deadline, so the time spent on storing is taken from the time left for
  // sending. A request started by storeTracked() has set sending before the signal, so the second
  // wait cannot miss it.
  if (!stored->waitFor(deadline - std::chrono::steady_clock::now())) return false;
  Impl& impl = *impl_;
  std::unique_lock lock(impl.sendingMutex);
  return impl.sendingDone.wait_until(lock, deadline, [&impl] { return !impl.sending; });
}

std::size_t AnalyticsTracker::storedEventCount() const {
  std::size_t n = 0;
  // Stores the waiting events and counts in one queue task. Events of a request still under way
  // are included, as they are removed only after its reply.
  impl_->queue->sync([&] {
    impl_->storeTracked();
    n = impl_->store ? impl_->store->count() : 0;
  });
  return n;
}

}  // namespace OrvantaPlatform
