/*
 * Runs CreateNodeOperation against a node tree in memory and checks which store calls it makes, in
 * which order, and how it ends. A walk decodes a percent-encoded path and creates each entry under
 * the node before it; with overflow handling it also fetches the count of an album or folder and
 * moves on to a numbered sibling when that one is full. FakeStore records the calls, and run()
 * puts an operation on a queue and waits for its end. Walks share one creation lock, so a test
 * that leaves a walk blocked would also hold up the tests after it. The last test covers the
 * converter that makes the numbered names.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/api/CreateNodeOperation.h"
#include "orvanta/foundation/networking/NetworkError.h"
#include "orvanta/model/Node.h"
#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/concurrency/OperationQueue.h"
#include "orvanta/testing/Matchers.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaAPI;
using namespace std::chrono_literals;
using OrvantaModel::NodePtr;
using OrvantaModel::NodeType;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Result;
using OperationError = CreateNodeOperation::OperationError;

namespace {

// A node that serves as folder and album alike.
class FakeNode : public OrvantaModel::AlbumNode, public OrvantaModel::FolderNode {
 public:
  // The count may be absent, which is how a test presents a node whose fill level is unknown.
  FakeNode(NodeType type, std::string name, std::string urlName, std::string uri,
           std::optional<std::int64_t> count)
      : type_(type),
        name_(std::move(name)),
        urlName_(std::move(urlName)),
        uri_(std::move(uri)),
        count_(count) {}

  std::optional<OrvantaModel::NodePrivacyLevel> effectivePrivacyLevel() const override {
    return OrvantaModel::NodePrivacyLevel::private_;
  }
  OrvantaModel::NodeSecurityType effectiveSecurityType() const override {
    return OrvantaModel::NodeSecurityType::none;
  }
  // An absent count gives false and not an empty optional, because && yields a plain bool.
  std::optional<bool> hasChildren() const override { return count_ && *count_ > 0; }
  std::string name() const override { return name_; }
  // The URI doubles as the ID, since it already tells the nodes of a store apart.
  std::string nodeID() const override { return uri_; }
  NodeType nodeType() const override { return type_; }
  std::optional<OrvantaModel::NodePrivacyLevel> privacyLevel() const override {
    return OrvantaModel::NodePrivacyLevel::private_;
  }
  OrvantaModel::NodeSecurityType securityType() const override {
    return OrvantaModel::NodeSecurityType::none;
  }
  std::string urlName() const override { return urlName_; }
  std::string webUri() const override { return "https://web" + uri_; }
  std::string uri() const override { return uri_; }
  std::shared_ptr<const OrvantaModel::Album> album() const override { return nullptr; }
  // Images and children share one number, so an entry in FakeStore::counts works for albums and
  // folders alike.
  std::optional<std::int64_t> imageCount() const override { return count_; }
  std::optional<std::int64_t> childCount() const override { return count_; }

 private:
  NodeType type_;
  std::string name_, urlName_, uri_;
  std::optional<std::int64_t> count_;
};

// A node tree in memory: a node's URI is its parent's URI + "/" + its URL
// name, and a creation of an existing URL name answers with that node. The
// calls it receives are written to `calls`.
class FakeStore : public OrvantaModel::NodeCreator, public OrvantaModel::NodeFetcher {
 public:
  std::map<std::string, std::int64_t> counts;  // by URI; absent: no count
  std::optional<NodeType> answerType;          // the type of every created node
  // Both errors are returned after the call has been recorded, so a failing call still shows up in
  // calls().
  ErrorPtr createError;
  ErrorPtr fetchError;
  // While set, each creation waits at the gate until it is opened.
  std::shared_ptr<OrvantaPlatform::DispatchSemaphore> gate;

  // Does its work on the calling thread: the handler has run by the time this returns, and an
  // empty handler is allowed.
  void createNode(NodeType type, const std::string& title,
                  const std::optional<std::string>& urlName, const std::string& parentURI,
                  Completion done) override {
    auto outcome = createNodeAndWait(type, title, urlName, parentURI);
    if (done) done(outcome);
  }
  // The same title and URL name under the same parent lead to the same URI, and so to the same
  // count, however often they are created.
  Result<NodePtr> createNodeAndWait(NodeType type, const std::string& title,
                                    const std::optional<std::string>& urlName,
                                    const std::string& parentURI) override {
    // Recorded before the gate. The lock and cancel tests poll calls() to learn that a walk is
    // inside its creation; recorded later, the call would stay unseen and they would wait forever.
    record("create " + std::string(OrvantaModel::rawValue(type)) + " '" + title + "' " +
           urlName.value_or("-") + " in " + parentURI);
    // Each wait uses up one signal, so a second creation in the same walk would block again until
    // it gets a signal of its own.
    if (gate) gate->wait();
    if (createError) return createError;
    return NodePtr(node(answerType.value_or(type), title, urlName.value_or(""),
                        parentURI + "/" + urlName.value_or("")));
  }
  void getAlbum(const std::string& uri, AlbumCompletion done) override {
    if (done) done(getAlbumAndWait(uri));
  }
  // The fetched node has no names, just its URI and the count stored for it.
  Result<OrvantaModel::AlbumNodePtr> getAlbumAndWait(const std::string& uri) override {
    record("album " + uri);
    if (fetchError) return fetchError;
    return OrvantaModel::AlbumNodePtr(node(NodeType::album, "", "", uri));
  }
  void getFolder(const std::string& uri, FolderCompletion done) override {
    if (done) done(getFolderAndWait(uri));
  }
  Result<OrvantaModel::FolderNodePtr> getFolderAndWait(const std::string& uri) override {
    record("folder " + uri);
    if (fetchError) return fetchError;
    return OrvantaModel::FolderNodePtr(node(NodeType::folder, "", "", uri));
  }

  // Returns a copy made under the lock, because a walk may be adding calls on another thread while
  // the test looks.
  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  std::shared_ptr<FakeNode> node(NodeType type, std::string name, std::string urlName,
                                 const std::string& uri) {
    // A URI without an entry leaves the count empty, which is not the same as a count of 0: the
    // walk accepts 0 but fails without a count.
    std::optional<std::int64_t> count;
    if (auto it = counts.find(uri); it != counts.end()) count = it->second;
    return std::make_shared<FakeNode>(type, std::move(name), std::move(urlName), uri, count);
  }
  void record(std::string call) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

// Paths start below "/root", and the one store answers both creations and fetches. The string
// passed after the store is the value that info() returns in SchedulerMembers.
std::shared_ptr<CreateNodeOperation> makeOperation(const std::shared_ptr<FakeStore>& store,
                                                   const std::string& path,
                                                   NodeType type = NodeType::album,
                                                   bool handleOverflow = true, int max = 5000) {
  return std::make_shared<CreateNodeOperation>("/root", path, type, nullptr, handleOverflow, max,
                                               store, "CreateNodeOperation",
                                               OrvantaNetworking::RunnableConditions::alwaysRun());
}

// Runs the operation on a queue of its own and waits until it has finished.
void run(const std::shared_ptr<CreateNodeOperation>& op) {
  // The queue lives just for this call, and the wait is bounded so that a stuck walk fails the
  // test instead of hanging it.
  OrvantaPlatform::OperationQueue queue;
  queue.addOperation(op);
  // An ASSERT leaves this helper alone: after a timeout the calling test goes on to its own
  // checks.
  ASSERT_TRUE(op->waitUntilFinished(10s));
}

// One path with the counts the store holds and everything the walk should cause. The overflows are
// the numbers handed to the overflow callback, in order.
struct WalkCase {
  const char* name;
  std::string path;
  NodeType finalType;
  bool handleOverflow;
  std::map<std::string, std::int64_t> counts;
  std::vector<std::string> calls;
  std::string resultUri;
  std::vector<int> overflows;
  // The callback totals include nodes that turn out to be full: one album that overflows once
  // counts as two galleries.
  int folderCallbacks;
  int galleryCallbacks;
};

// Lets a failing case print its name, where GoogleTest would otherwise dump the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const WalkCase& c) {
  return os << c.name;
}

class CreateNodeWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(CreateNodeWalk, CreatesThePathAndOverflowsFullNodes) {
  const auto& c = GetParam();
  auto store = std::make_shared<FakeStore>();
  store->counts = c.counts;
  auto op = makeOperation(store, c.path, c.finalType, c.handleOverflow, 5000);
  std::vector<int> overflows;
  int folders = 0, galleries = 0;
  // The callbacks write to plain locals by reference, without a lock; the test reads them after
  // run() has waited for the operation.
  op->setDidEncounterOverflow([&](int n) { overflows.push_back(n); });
  op->setDidCreateNewFolder([&](const NodePtr&) { ++folders; });
  op->setDidCreateNewGallery([&](const NodePtr&) { ++galleries; });
  run(op);

  // Comparing the whole list also catches an extra fetch or a changed order, which the final URI
  // would not reveal.
  EXPECT_EQ(store->calls(), c.calls);
  auto result = op->result();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok()) << result->error()->debugDescription();
  EXPECT_EQ(result->value()->uri(), c.resultUri);
  // On success the operation offers the last node twice, inside its result and through node().
  EXPECT_EQ(op->node()->uri(), c.resultUri);
  EXPECT_EQ(overflows, c.overflows);
  EXPECT_EQ(folders, c.folderCallbacks);
  EXPECT_EQ(galleries, c.galleryCallbacks);
}

// The URI of the first album: the decoded name with hyphens for its spaces, below the parent that
// makeOperation() uses.
const std::string kAlbum = "/root/Published-from-Ambrel";

// A node is full when its count reaches the limit of 5000: 5000 and 5001 overflow, 4999 does not.
// In TwoFullLevels the first album holds 5000, so number 2 is tried; that one holds 5001, so
// number 3 is tried and accepted at 4999, and the callback has seen 2 and 3. When folder A is
// full, its replacement A-02 becomes the parent of B, so B never lands in the full folder. A page
// is neither counted nor announced by the two creation callbacks.
INSTANTIATE_TEST_SUITE_P(
    Paths, CreateNodeWalk,
    ::testing::Values(
        WalkCase{"OneAlbum",
                 "Published%20from%20Ambrel",
                 NodeType::album,
                 true,
                 {{kAlbum, 12}},
                 {"create Album 'Published from Ambrel' Published-from-Ambrel in /root",
                  "album " + kAlbum},
                 kAlbum,
                 {},
                 0,
                 1},
        WalkCase{"FullAlbumOverflows",
                 "Published%20from%20Ambrel",
                 NodeType::album,
                 true,
                 {{kAlbum, 5000}, {kAlbum + "-02", 0}},
                 {"create Album 'Published from Ambrel' Published-from-Ambrel in /root",
                  "album " + kAlbum,
                  "create Album 'Published from Ambrel (02)' Published-from-Ambrel-02 in /root",
                  "album " + kAlbum + "-02"},
                 kAlbum + "-02",
                 {2},
                 0,
                 2},
        WalkCase{"TwoFullLevels",
                 "Published%20from%20Ambrel",
                 NodeType::album,
                 true,
                 {{kAlbum, 5000}, {kAlbum + "-02", 5001}, {kAlbum + "-03", 4999}},
                 {"create Album 'Published from Ambrel' Published-from-Ambrel in /root",
                  "album " + kAlbum,
                  "create Album 'Published from Ambrel (02)' Published-from-Ambrel-02 in /root",
                  "album " + kAlbum + "-02",
                  "create Album 'Published from Ambrel (03)' Published-from-Ambrel-03 in /root",
                  "album " + kAlbum + "-03"},
                 kAlbum + "-03",
                 {2, 3},
                 0,
                 3},
        WalkCase{"FullFolderIsReplacedInThePath",
                 "A/B",
                 NodeType::folder,
                 true,
                 {{"/root/A", 5000}, {"/root/A-02", 3}, {"/root/A-02/B", 0}},
                 {"create Folder 'A' A in /root", "folder /root/A",
                  "create Folder 'A (02)' A-02 in /root", "folder /root/A-02",
                  "create Folder 'B' B in /root/A-02", "folder /root/A-02/B"},
                 "/root/A-02/B",
                 {2},
                 3,
                 0},
        WalkCase{
            "NoFetchesWithoutOverflowHandling",
            "Photos/Trip",
            NodeType::album,
            false,
            {},
            {"create Folder 'Photos' Photos in /root", "create Album 'Trip' Trip in /root/Photos"},
            "/root/Photos/Trip",
            {},
            1,
            1},
        WalkCase{"PageNeedsNoCount",
                 "About",
                 NodeType::page,
                 true,
                 {},
                 {"create Page 'About' About in /root"},
                 "/root/About",
                 {},
                 0,
                 0}),
    [](const auto& param) { return std::string(param.param.name); });

// One way for a walk to fail, with the domain and code it should end with and the number of store
// calls made up to that point.
struct FailureCase {
  const char* name;
  std::string path;
  // Runs after the default counts are set and before the operation exists, so it may override
  // anything in the store.
  std::function<void(FakeStore&)> arrange;
  int max;
  std::string domain;
  long code;
  std::size_t storeCalls;
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) {
  return os << c.name;
}

class CreateNodeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CreateNodeFailure, EndsWithTheClassifiedError) {
  const auto& c = GetParam();
  auto store = std::make_shared<FakeStore>();
  // Just this one album has a count, so the path "Other" creates a node whose count is missing.
  store->counts = {{"/root/Album", 1}};
  c.arrange(*store);
  auto op = makeOperation(store, c.path, NodeType::album, true, c.max);
  run(op);

  auto result = op->result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_THAT(result->error(), ErrorIs(c.domain, c.code));
  EXPECT_EQ(store->calls().size(), c.storeCalls);
  // A failed walk offers no node, even when creations before the failure succeeded.
  EXPECT_FALSE(op->node());
}

// The domain is the qualified name of the error enum, and the codes in the table below are its raw
// values.
const std::string kOperationError = "OrvantaAPI.CreateNodeOperation.OperationError";

// The call totals show where each walk stops. A failed creation ends it after one call; a failed
// fetch or a missing count after two. A last node of the wrong type is noticed after its fetch,
// hence two calls as well. An empty path, a child limit of 0 and a broken percent escape are
// rejected before the store is touched, the latter two with a NetworkError instead of an
// OperationError.
INSTANTIATE_TEST_SUITE_P(
    Store, CreateNodeFailure,
    ::testing::Values(
        FailureCase{"CreationFails", "Album",
                    [](FakeStore& s) { s.createError = OrvantaPlatform::makeError("Store", 42); },
                    5000, kOperationError, 0, 1},
        FailureCase{"FetchFails", "Album",
                    [](FakeStore& s) { s.fetchError = OrvantaPlatform::makeError("Store", 43); },
                    5000, kOperationError, 1, 2},
        FailureCase{"NoCount", "Other", [](FakeStore&) {}, 5000, kOperationError, 3, 2},
        FailureCase{"WrongTypeForTheLastNode", "Album",
                    [](FakeStore& s) { s.answerType = NodeType::folder; }, 5000, kOperationError, 5,
                    2},
        FailureCase{"EmptyPath", "", [](FakeStore&) {}, 5000, kOperationError, 5, 0},
        FailureCase{"ChildLimitBelowOne", "Album", [](FakeStore&) {}, 0,
                    "OrvantaNetworking.NetworkError", 1, 0},
        FailureCase{"MalformedEscape", "Al%zzbum", [](FakeStore&) {}, 5000,
                    "OrvantaNetworking.NetworkError", 1, 0}),
    [](const auto& param) { return std::string(param.param.name); });

// The table above looks at the outer error; this test makes sure that the store's own error can
// still be reached as the underlying one.
TEST(CreateNodeOperation, StoreErrorTravelsInsideTheOperationError) {
  auto store = std::make_shared<FakeStore>();
  store->createError = OrvantaPlatform::makeError("Store", 42);
  auto op = makeOperation(store, "Album");
  run(op);
  auto error = op->result()->error();
  EXPECT_EQ(error->localizedDescription(), "Failed to create a node for the path provided.");
  ASSERT_TRUE(error->underlying);
  EXPECT_THAT(error->underlying, ErrorIs("Store", 42));
}

// The lock belongs to the class, not to an operation, so operations with different stores still
// exclude each other.
TEST(CreateNodeOperation, WalksRunOneAtATimeAndATimedOutWaiterReleasesNothing) {
  auto blocked = std::make_shared<FakeStore>();
  blocked->counts = {{"/root/Album", 0}};
  // Starts at zero, so the first creation blocks until the test signals.
  blocked->gate = std::make_shared<OrvantaPlatform::DispatchSemaphore>(0);
  auto first = makeOperation(blocked, "Album");
  OrvantaPlatform::OperationQueue queue;
  queue.addOperation(first);
  // The first walk holds the lock inside its creation call.
  while (blocked->calls().empty()) std::this_thread::sleep_for(1ms);

  // A second store keeps the calls apart: whatever is recorded here can come from the waiting
  // operations alone.
  auto idle = std::make_shared<FakeStore>();
  idle->counts = {{"/root/Album", 0}};
  auto waiter = makeOperation(idle, "Album");
  // Far shorter than the time the first walk holds the lock, which ends when the test opens the
  // gate.
  waiter->setLockTimeout(50ms);
  run(waiter);
  auto timedOut = waiter->result();
  ASSERT_TRUE(timedOut);
  EXPECT_TRUE(OrvantaPlatform::isError(timedOut->error(), OperationError::timeoutWaitingForLock));
  // The waiter gave up before its walk began. It also must not signal the lock it never got, or
  // the count checked at the end would be too high.
  EXPECT_TRUE(idle->calls().empty());

  // A waiter that comes while the lock is held gets it once the first ends.
  auto next = makeOperation(idle, "Album");
  next->setLockTimeout(5s);
  queue.addOperation(next);
  // Gives the operation time to get past the lock wrongly before the test checks that it has not
  // finished.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(next->isFinished());
  blocked->gate->signal();
  ASSERT_TRUE(first->waitUntilFinished(5s));
  ASSERT_TRUE(next->waitUntilFinished(5s));
  EXPECT_TRUE(first->result()->ok());
  EXPECT_TRUE(next->result()->ok());

  // The count is back to one: exactly one walk may take the lock now.
  auto& lock = CreateNodeOperation::nodeCreationLock();
  // Taking the lock once must work and taking it twice must time out, which pins the count at
  // exactly one. The signal afterwards gives it back, since later walks in this process need it.
  ASSERT_TRUE(lock.waitFor(100ms));
  EXPECT_FALSE(lock.waitFor(10ms));
  lock.signal();
}

// Finishing and stopping are separate events: the operation reports finished as soon as it is
// cancelled, while its walk is still blocked in the store and ends later.
TEST(CreateNodeOperation, CancelDuringTheWalkFinishesAtOnceAndStopsAtTheNextEntry) {
  auto store = std::make_shared<FakeStore>();
  store->gate = std::make_shared<OrvantaPlatform::DispatchSemaphore>(0);
  // Without overflow handling no counts are needed, and each path entry costs exactly one store
  // call.
  auto op = makeOperation(store, "Folder/Album", NodeType::album, false);
  OrvantaPlatform::OperationQueue queue;
  queue.addOperation(op);
  while (store->calls().empty()) std::this_thread::sleep_for(1ms);

  op->cancel();
  ASSERT_TRUE(op->waitUntilFinished(1s));
  // A cancelled operation has no result at all, not an error, so callers must test for one before
  // reading it.
  EXPECT_FALSE(op->result());
  // Lets the blocked creation return, which brings the walk to its next look at the cancel flag.
  store->gate->signal();
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(5s));
  // The walk saw the cancel before the album; the finished outcome stays empty.
  std::this_thread::sleep_for(20ms);
  // The one call is the creation of "Folder"; a second would mean that the walk went on to
  // "Album".
  EXPECT_EQ(store->calls().size(), 1u);
  EXPECT_FALSE(op->result());

  // The lock was released by the cancelled walk.
  auto after = makeOperation(std::make_shared<FakeStore>(), "Album", NodeType::album, false);
  // If the cancelled walk had kept the lock, this operation would end with a timeout error after a
  // second.
  after->setLockTimeout(1s);
  run(after);
  EXPECT_TRUE(after->result()->ok());
}

// A cancelled operation that is queued still has to finish, or run() would time out, but it must
// do so without a walk and without a result.
TEST(CreateNodeOperation, CancelBeforeStartCallsNoStore) {
  auto store = std::make_shared<FakeStore>();
  auto op = makeOperation(store, "Album");
  op->cancel();
  run(op);
  EXPECT_FALSE(op->result());
  EXPECT_TRUE(store->calls().empty());
}

TEST(CreateNodeOperation, SchedulerMembers) {
  auto op = makeOperation(std::make_shared<FakeStore>(), "Album", NodeType::album, false);
  // Reads the members through the base class, as a scheduler that knows nothing of nodes would.
  OrvantaNetworking::NetworkOperation& scheduled = *op;
  // The identifier is a fixed text and differs from the info value, which comes from the
  // constructor. Code that matches on the identifier depends on this exact spelling.
  EXPECT_EQ(scheduled.identifier(), "CreateGalleryOperation");
  EXPECT_EQ(scheduled.info(), OrvantaNetworking::AnyHashable("CreateNodeOperation"));
  run(op);
  // Changes nothing on a finished operation: it stays finished and keeps its result.
  scheduled.prepareForRetry();
  EXPECT_EQ(scheduled.retryCount(), 0);
  EXPECT_FALSE(scheduled.runtime());
  EXPECT_TRUE(op->isFinished());
  EXPECT_TRUE(op->result());
}

// Numbers 0 and 1 add nothing to the name. From 2 on, the number is padded to two digits, so 2
// gives "(02)" and "-02", while 123 stays as it is. The display name keeps its case, but the URL
// name starts with a capital: "trip" becomes "Trip".
TEST(DefaultNodeNameConverter, NamesCarryTheOverflowNumber) {
  struct Row {
    const char* name;
    int overflow;
    const char* display;
    const char* url;
  };
  const Row rows[] = {
      {"Published from Ambrel", 1, "Published from Ambrel", "Published-from-Ambrel"},
      {"Published from Ambrel", 2, "Published from Ambrel (02)", "Published-from-Ambrel-02"},
      {"Published from Ambrel", 123, "Published from Ambrel (123)", "Published-from-Ambrel-123"},
      {"trip", 0, "trip", "Trip"},
  };
  DefaultNodeNameConverter converter;
  for (const auto& row : rows) {
    // Folders and galleries follow the same naming rule, so one expected text serves for both.
    EXPECT_EQ(converter.folderName(row.name, row.overflow), row.display);
    EXPECT_EQ(converter.galleryName(row.name, row.overflow), row.display);
    EXPECT_EQ(converter.folderURLName(row.name, row.overflow), row.url);
    EXPECT_EQ(converter.galleryURLName(row.name, row.overflow), row.url);
  }
}

}  // namespace
