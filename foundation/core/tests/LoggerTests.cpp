/*
 * Checks that a Logger call reaches two places: the system log, watched through ScopedLogCapture,
 * and the logger's own history, kept newest first. The table tests pin category, type and text for
 * each logging system and level, and which systems skip one or both places. Others store an
 * archive in the app group defaults first and then construct a Logger, since the history is read
 * at construction. The free functions errorLog, traceLog and log write to one global logger shared
 * by the whole process, so tests of them look only at the newest entries.
 */
#include "orvanta/foundation/core/Logger.h"

#include <gtest/gtest.h>

#include <thread>

#include "orvanta/foundation/core/tests/CoreTestSupport.h"
#include "orvanta/platform/data/PropertyList.h"
#include "orvanta/platform/storage/UserDefaults.h"
#include "orvanta/platform/system/Bundle.h"
#include "orvanta/testing/Matchers.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

namespace OrvantaCore {
namespace muted {
// A system that is switched off.
enum class MutedLogging { quiet };
// Logger finds these three functions through the enum's namespace, by argument-dependent lookup,
// so they have to stay beside MutedLogging.
bool enabled(MutedLogging) {
  return false;
}
// True although the system is disabled, so an empty history proves that being disabled outweighs
// the wish to archive.
bool archive(MutedLogging) {
  return true;
}
std::string_view category(MutedLogging) {
  return "Muted";
}
}  // namespace muted

namespace {

using muted::MutedLogging;
using OrvantaPlatform::LogRecord;
using OrvantaPlatform::LogType;
using OrvantaPlatform::ScopedLogCapture;
using OrvantaPlatform::Value;

// This is "group." followed by the bundle identifier set in SetUp. Archives stored by the tests
// have to land in the suite a new Logger reads.
constexpr const char* kSuite = "group.com.example.Host";

class LoggerTest : public ::testing::Test {
 protected:
  // The main bundle is process-wide state and has to be in place before a test logs, because its
  // identifier is the subsystem expected in the records.
  void SetUp() override {
    OrvantaPlatform::Bundle::setMain(OrvantaPlatform::Bundle::make(
        env_.root() / "Host.app",
        OrvantaPlatform::Map{{"CFBundleIdentifier", "com.example.Host"}}));
  }
  // Runs before env_ is destroyed, so the main bundle does not go on pointing into a directory
  // that belonged to a finished test.
  void TearDown() override { OrvantaPlatform::Bundle::setMain(nullptr); }

  static void storeArchive(const Value& value) {
    auto suite = OrvantaPlatform::UserDefaults::suite(kSuite);
    ASSERT_TRUE(suite);
    suite->set(Logger::kHistoryDefaultsKey, value);
  }
  // Stores the list in the order given, through the same encoding LogMessage offers, so a Logger
  // constructed afterwards can read it.
  static void storeHistory(const std::vector<LogMessage>& list) {
    auto data = LogMessage::encodeList(list);
    ASSERT_THAT(data, IsOk());
    storeArchive(Value(*data));
  }

  testing::IsolatedEnvironment env_;
};

// Dates rise by one second an entry, so the first entry is the oldest. This is the reverse of the
// order a Logger builds up itself.
std::vector<LogMessage> entries(std::size_t n, const std::string& prefix) {
  std::vector<LogMessage> list;
  for (std::size_t i = 0; i < n; ++i)
    list.push_back({OrvantaPlatform::Date{1.7e9 + static_cast<double>(i)},
                    prefix + std::to_string(i), "No Category", 1});
  return list;
}

// The last row is the one that does not archive: it still writes a record, but the history stays
// as it was.
TEST_F(LoggerTest, EachSystemWritesUnderItsCategoryAndArchivesUnlessItSaysNot) {
  struct Row {
    LoggingSystemRef system;
    const char* category;
    bool archives;
  };
  const Row rows[] = {
      {DefaultLogs::global, "No Category", true},
      {NetworkLogging::networkManager, "📡 Network Manager", true},
      {APILogging::createNodeOperation, "🔗 Create Node Operation", true},
      {APILogging::detectDuplicateOperation, "☁️ Detect Duplicate Operation", true},
      {APILogging::tqapi, "☁️ Orvanta API", true},
      {UploadLogging::tqUploading, "☁️ TQUploading", true},
      {UploadLogging::uploadOperation, "⬆️ Upload Operation", true},
      {UploadLogging::uploadSessionManager, "⬆️ Upload Session Manager", true},
      {LogSystem::node, "🔗 Node CRUD", false},
  };
  Logger logger;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.category);
    ScopedLogCapture capture;
    // One logger serves all rows, so the history keeps growing. The check is for one more entry
    // than before: eight after the archiving rows, and still eight after the last.
    auto before = logger.history().size();
    logger.notice(row.system, "value %@ of %d", "x", 2);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, "com.example.Host");
    EXPECT_EQ(records[0].category, row.category);
    EXPECT_EQ(records[0].type, LogType::Default);
    EXPECT_EQ(records[0].message, "value x of 2");
    auto history = logger.history();
    ASSERT_EQ(history.size(), before + (row.archives ? 1 : 0));
    if (row.archives) {
      EXPECT_EQ(history.front().message, "value x of 2");
      EXPECT_EQ(history.front().category, row.category);
      EXPECT_EQ(history.front().type, 0);
    }
  }
}

// Covers both ways to pass arguments, spread out in the call and packed in FormatArguments.
TEST_F(LoggerTest, DisabledSystemNeitherWritesNorArchives) {
  Logger logger;
  ScopedLogCapture capture;
  logger.error(MutedLogging::quiet, "nothing %@", 1);
  logger.fault(MutedLogging::quiet, "nothing", FormatArguments{});
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(logger.history().empty());
}

// The form of the call matters for fault only: with spread arguments it is recorded as Error,
// number 16, and with FormatArguments as Fault, number 17. For error both forms give 16.
TEST_F(LoggerTest, LevelsWriteTheirTypesAndFaultDiffersByForm) {
  struct Row {
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*call)(Logger&);
    LogType type;
    std::uint8_t number;
  };
  const Row rows[] = {
      {[](Logger& l) { l.debug(DefaultLogs::global, "m %@", 1); }, LogType::Debug, 2},
      {[](Logger& l) { l.info(DefaultLogs::global, "m %@", 1); }, LogType::Info, 1},
      {[](Logger& l) { l.notice(DefaultLogs::global, "m %@", 1); }, LogType::Default, 0},
      {[](Logger& l) { l.error(DefaultLogs::global, "m %@", 1); }, LogType::Error, 16},
      {[](Logger& l) { l.fault(DefaultLogs::global, "m %@", 1); }, LogType::Error, 16},
      {[](Logger& l) { l.fault(DefaultLogs::global, "m %@", FormatArguments{1}); }, LogType::Fault,
       17},
      {[](Logger& l) { l.error(DefaultLogs::global, "m %@", FormatArguments{1}); }, LogType::Error,
       16},
  };
  for (const auto& row : rows) {
    // Each row constructs a new Logger and expects a history of one entry, which also shows that
    // logging alone does not put entries where the next Logger would load them.
    Logger logger;
    ScopedLogCapture capture;
    row.call(logger);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, row.type);
    EXPECT_EQ(records[0].message, "m 1");
    auto history = logger.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].type, row.number);
    EXPECT_EQ(history[0].message, "m 1");
  }
}

// With no arguments the text is not treated as a format at all: even "%%" stays two characters.
// Messages that contain percent signs therefore pass through unharmed.
TEST_F(LoggerTest, CallWithoutArgumentsWritesItsFormatUnchanged) {
  Logger logger;
  ScopedLogCapture capture;
  logger.info(APILogging::tqapi, "100%% of %@ %d");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "100%% of %@ %d");
}

// The calls are numbered 0 to 1000, one more than the history holds, so "entry 0" is the one
// dropped and "entry 1" ends up last.
TEST_F(LoggerTest, HistoryKeepsTheNewestThousandNewestFirst) {
  ScopedLogCapture quiet;
  Logger logger;
  for (int i = 0; i < 1001; ++i) logger.info(DefaultLogs::global, "entry %d", i);
  auto history = logger.history();
  ASSERT_EQ(history.size(), 1000u);
  EXPECT_EQ(history.front().message, "entry 1000");
  EXPECT_EQ(history.back().message, "entry 1");
  // Neighbours may carry equal dates, since two calls can fall on the same clock reading.
  for (std::size_t i = 1; i < history.size(); ++i)
    ASSERT_GE(history[i - 1].date, history[i].date) << "at " << i;
}

TEST_F(LoggerTest, HistorySurvivesRestartThroughTheAppGroupSuite) {
  ScopedLogCapture quiet;
  std::vector<LogMessage> before;
  {
    // The inner scope ends the first logger before the second is constructed, as a restart would.
    // The history is copied out and stored by the test itself.
    Logger first;
    first.error(APILogging::tqapi, "failed: %@", "a");
    first.info(UploadLogging::uploadOperation, "sent %d bytes", 12);
    before = first.history();
    ASSERT_EQ(before.size(), 2u);
    storeHistory(before);
  }
  Logger second;
  auto after = second.history();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].message, before[i].message);
    EXPECT_EQ(after[i].category, before[i].category);
    EXPECT_EQ(after[i].type, before[i].type);
    // The date passes through an encoded form, so it is compared to within a millisecond and not
    // for equality.
    EXPECT_NEAR(after[i].date.secondsSince1970, before[i].date.secondsSince1970, 1e-3);
  }
  EXPECT_EQ(after[0].message, "sent 12 bytes");
}

// The limit of 1000 does not trim what was loaded: 1005 stored entries stay, and one new call
// makes 1006.
TEST_F(LoggerTest, LongerHistoryReadAtStartStaysWholeAndGrowsByOne) {
  ScopedLogCapture quiet;
  storeHistory(entries(1005, "old "));
  Logger logger;
  ASSERT_EQ(logger.history().size(), 1005u);
  logger.info(DefaultLogs::global, "new %@", "one");
  auto history = logger.history();
  ASSERT_EQ(history.size(), 1006u);
  EXPECT_EQ(history.front().message, "new one");
  // The stored entries have rising dates, yet "old 1004", the latest of them, is still last. The
  // loaded list keeps its stored order and is not sorted by date.
  EXPECT_EQ(history.back().message, "old 1004");
}

// Each row has a single defect: a missing key, a value of the wrong kind, a type of 300 that does
// not fit in a byte, or a dictionary where a list belongs. One bad entry is enough to give an
// empty history, and the logger stays silent about it.
TEST_F(LoggerTest, UnreadableArchiveGivesAnEmptyHistoryAndNoMessage) {
  using OrvantaPlatform::Map;
  // Wraps one dictionary in an array, the shape an archive needs at the top, so a row's defect
  // lies in the entry alone.
  auto entry = [](Map m) { return Value(OrvantaPlatform::Array{Value(std::move(m))}); };
  auto plist = [](const Value& v) {
    return Value(
        *OrvantaPlatform::PropertyList::serialize(v, OrvantaPlatform::PropertyListFormat::XML));
  };
  OrvantaPlatform::Date date{1.7e9};
  const std::pair<const char*, std::optional<Value>> rows[] = {
      {"no data", std::nullopt},
      {"not a property list", Value(OrvantaPlatform::Data{'n', 'o', 'p', 'e'})},
      {"not data", Value("text")},
      {"no type", plist(entry({{"date", date}, {"message", "m"}, {"category", "c"}}))},
      {"type as text",
       plist(entry({{"date", date}, {"message", "m"}, {"category", "c"}, {"type", "1"}}))},
      {"type too large",
       plist(entry({{"date", date}, {"message", "m"}, {"category", "c"}, {"type", 300}}))},
      {"date as number",
       plist(entry({{"date", 1.0}, {"message", "m"}, {"category", "c"}, {"type", 1}}))},
      {"dictionary at the top",
       plist(Value(Map{{"date", date}, {"message", "m"}, {"category", "c"}, {"type", 1}}))},
  };
  for (const auto& [name, stored] : rows) {
    SCOPED_TRACE(name);
    // The rows share one defaults suite, so the row without data has to remove the key explicitly
    // or a value stored earlier could be read.
    if (stored)
      storeArchive(*stored);
    else
      (void)OrvantaPlatform::UserDefaults::suite(kSuite)->remove(Logger::kHistoryDefaultsKey);
    ScopedLogCapture capture;
    Logger logger;
    EXPECT_TRUE(logger.history().empty());
    EXPECT_TRUE(capture.records().empty());
  }
}

// An extra key does not spoil an entry, while a missing one does. The archive is written here in
// the binary format and in the test above as XML.
TEST_F(LoggerTest, ArchiveIgnoresUnknownKeysOfAnEntry) {
  using OrvantaPlatform::Map;
  Value list(OrvantaPlatform::Array{Value(Map{{"date", OrvantaPlatform::Date{1.7e9}},
                                              {"message", "kept"},
                                              {"category", "c"},
                                              {"type", 17},
                                              {"extra", true}})});
  storeArchive(Value(*OrvantaPlatform::PropertyList::serialize(
      list, OrvantaPlatform::PropertyListFormat::Binary)));
  Logger logger;
  auto history = logger.history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].message, "kept");
  EXPECT_EQ(history[0].type, 17);
}

TEST_F(LoggerTest, ErrorLogWritesFileNameLineAndMessage) {
  ScopedLogCapture capture;
  errorLog("boom", "someFunction()", "/a/b/Upload", 42);
  // The call below has to stay on the very next line, because errorLog fills in its caller's file
  // and line by default and the expected text is built from this number.
  int line = __LINE__ + 1;
  errorLog("here");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "[ERROR: Upload:42] boom");
  EXPECT_EQ(records[0].category, "No Category");
  EXPECT_EQ(records[0].type, LogType::Error);
  EXPECT_EQ(records[1].message, "[ERROR: LoggerTests.cpp:" + std::to_string(line) + "] here");
  auto history = log().history();
  // The global logger may hold entries from earlier tests, so only a minimum size is checked.
  // "here" was logged last and is entry 0, which puts "boom" at 1.
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[1].message, "[ERROR: Upload:42] boom");
  EXPECT_EQ(history[1].category, "No Category");
  EXPECT_EQ(history[1].type, 16);
}

// The first call names three systems, one of them disabled, and gives two lines; the second gives
// one and the empty list gives none, three in all. The system's name goes into the text, while the
// record itself is filed under "No Category".
TEST_F(LoggerTest, TraceLogWritesOneLinePerEnabledSystemUnderNoCategory) {
  ScopedLogCapture capture;
  traceLog("x", {APILogging::tqapi, MutedLogging::quiet, UploadLogging::uploadOperation},
           "someFunction()", "/p/F", 7);
  // A system that does not archive is archived here all the same.
  traceLog("y", {LogSystem::node}, "someFunction()", "/p/F", 8);
  traceLog("z", {}, "someFunction()", "/p/F", 9);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  const char* expected[] = {"[TRACE ☁️ Orvanta API: F:7] x",
                            "[TRACE ⬆️ Upload Operation: F:7] x", "[TRACE 🔗 Node CRUD: F:8] y"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].message, expected[i]);
    EXPECT_EQ(records[i].category, "No Category");
    EXPECT_EQ(records[i].type, LogType::Info);
  }
  auto history = log().history();
  ASSERT_GE(history.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Records come oldest first and the history newest first, so the index is mirrored: history[0]
    // is matched with expected[2].
    EXPECT_EQ(history[i].message, expected[2 - i]);
    EXPECT_EQ(history[i].category, "No Category");
    EXPECT_EQ(history[i].type, 1);
  }
}

// Here the format comes before the system, the other way round from the Logger methods. Called
// with no arguments, log returns the global logger, and the last check pins that it is the same
// object each time.
TEST_F(LoggerTest, FreeLogFunctionIsInfoOnTheGlobalLogger) {
  ScopedLogCapture capture;
  log("queued %@ of %d", UploadLogging::tqUploading, "a", 3);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "queued a of 3");
  EXPECT_EQ(records[0].category, "☁️ TQUploading");
  EXPECT_EQ(records[0].type, LogType::Info);
  EXPECT_EQ(log().history().front().message, "queued a of 3");
  EXPECT_EQ(&log(), &log());
}

// Six writers with 200 calls each make 1200 records, all of which must reach the capture, while
// the history stops at 1000.
TEST_F(LoggerTest, ConcurrentCallsAndReadsKeepTheHistoryWhole) {
  Logger logger;
  ScopedLogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&logger, t] {
      const LoggingSystemRef systems[] = {APILogging::tqapi, UploadLogging::uploadOperation,
                                          NetworkLogging::networkManager};
      for (int i = 0; i < 200; ++i) logger.info(systems[i % 3], "thread %d call %d", t, i);
    });
  threads.emplace_back([&logger] {
    // Reads while the writers are running, so a moment in which the history exceeds its limit
    // could be seen from outside.
    for (int i = 0; i < 50; ++i) EXPECT_LE(logger.history().size(), 1000u);
  });
  // The exact counts below hold only once every writer has finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(logger.history().size(), 1000u);
  EXPECT_EQ(capture.records().size(), 1200u);
}

}  // namespace
}  // namespace OrvantaCore
