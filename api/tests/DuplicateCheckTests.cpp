/*
 * Tests the check for duplicate files on two levels: the API call that sends a digest and reads
 * the matches, and DetectDuplicateFileOperation, which first finds the container node and the
 * digest and then makes that call. An emulated service answers for the signed-in user "alice",
 * either from the images a test has added or with a fault injected for one request. Tests read
 * back what reached the service with requestsTo(). DeferredMD5 lets a test choose when the digest
 * arrives, so a cancel or a release can be placed between two steps of the operation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "orvanta/api/DetectDuplicateFileOperation.h"
#include "orvanta/api/TQAPI.h"
#include "orvanta/api/tests/ApiTestSupport.h"
#include "orvanta/foundation/networking/NetworkError.h"
#include "orvanta/model/BasicNode.h"
#include "orvanta/platform/concurrency/OperationQueue.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/testing/areas/DuplicateCheckArea.h"

using namespace OrvantaAPI;
using namespace OrvantaAPITest;
using OrvantaNetworking::NetworkError;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Map;
using OrvantaPlatform::Result;
using OrvantaPlatform::ScopedLogCapture;
using OrvantaPlatform::Value;
using OrvantaTesting::DuplicateCheckArea;
using OrvantaTesting::ErrorIs;
using OrvantaTesting::Fault;
using OrvantaTesting::IsOk;
using DuplicateCheckError = TQAPI::DuplicateCheckError;
using OperationError = DetectDuplicateFileOperation::OperationError;
using Outcome = Result<DuplicateCheckResult>;

namespace {

// The digest's handler holds the operation, so only make() builds it.
static_assert(!std::is_constructible_v<DetectDuplicateFileOperation, std::string, std::string,
                                       std::shared_ptr<OrvantaCore::FileMD5Provider>, std::string,
                                       std::string, std::shared_ptr<TQAPIManagerProtocol>,
                                       OrvantaNetworking::AnyHashable,
                                       OrvantaNetworking::RunnableConditions>);

// Names the endpoint without its query; both the injected faults and the recorded requests are
// looked up by this path.
constexpr const char* kCheckPath = "/api/v2/user/alice!imagesignature";
// Every image the fixture adds holds these bytes, so they all share the digest in md5_ and differ
// in album and name.
const std::string kPhoto = "photo bytes";
const std::string kPhotoMD5 = "7d1e6b0d5a4f4a4c6e6dbe0d5e2e5f8c";  // not the real digest

// Hands out a digest when the test says so (or at once, when given one).
class DeferredMD5 final : public OrvantaCore::FileMD5Provider {
 public:
  DeferredMD5() = default;
  // With a digest given here, each request is answered before getFileMD5() returns, so an
  // operation can run up to its service call inside start().
  explicit DeferredMD5(Result<std::string> now) : now_(std::move(now)) {}

  void getFileMD5(OrvantaCore::FileMD5Handler handler) override {
    {
      std::lock_guard lock(m_);
      ++asked_;
      if (!now_) {
        // Holds one handler at a time: a second request before deliver() would replace the first.
        handler_ = std::move(handler);
        return;
      }
    }
    // Called after the lock is released, since the handler runs the operation's code and may come
    // back to this object. The stored digest can be read without the lock because it is set in the
    // constructor alone.
    handler(*now_);
  }
  // Needs a waiting handler, so getFileMD5() must have been called first. The handler is moved out
  // and dies when this returns, which also ends its hold on the operation;
  // AnOperationReleasedInFlightDropsTheAnswer relies on that.
  void deliver(Result<std::string> md5) {
    OrvantaCore::FileMD5Handler handler;
    {
      std::lock_guard lock(m_);
      handler = std::move(handler_);
    }
    handler(std::move(md5));
  }
  // Lets a test prove that the digest was never requested, which matters because reading a whole
  // file is costly.
  int asked() const {
    std::lock_guard lock(m_);
    return asked_;
  }

 private:
  mutable std::mutex m_;
  std::optional<Result<std::string>> now_;
  OrvantaCore::FileMD5Handler handler_;
  int asked_ = 0;
};

// Returns the node it was given, and may hold null to stand for a container that does not exist.
class FixedNode final : public OrvantaModel::NodeProvider {
 public:
  explicit FixedNode(OrvantaModel::NodePtr node) : node_(std::move(node)) {}
  OrvantaModel::NodePtr node() const override { return node_; }

 private:
  OrvantaModel::NodePtr node_;
};

// Just the ID and the URI built from it vary; the other values are fixed fillers for the
// constructor.
OrvantaModel::NodePtr nodeWithID(const std::string& id) {
  return std::make_shared<const OrvantaModel::BasicNode>(
      std::nullopt, OrvantaModel::NodeSecurityType::none, false, "Trips", id,
      OrvantaModel::NodeType::album, std::nullopt, OrvantaModel::NodeSecurityType::none, "Trips",
      "", "/api/v2/node/" + id);
}

// Takes what follows the last slash: "/api/v2/node/x9" gives "x9". Text without a slash comes back
// whole, because npos + 1 wraps to 0.
std::string idOf(const std::string& nodeUri) {
  return nodeUri.substr(nodeUri.rfind('/') + 1);
}

class DuplicateCheckTest : public SignedInEmulatorTest {
 protected:
  void SetUp() override {
    // Must come first: the lines below already use the emulator.
    SignedInEmulatorTest::SetUp();
    album_ = emulator_->addNode("alice", "Album", "Trips", "Trips");
    elsewhere_ = emulator_->addNode("alice", "Album", "Other", "Other");
    ASSERT_FALSE(album_.empty());
    // Computed from the same bytes that addImage() stores, so a check with this digest finds those
    // images.
    md5_ = OrvantaTesting::md5Hex(kPhoto);
  }

  // Returns the image's key, which tests need to mark it as deleted and to predict its URI,
  // "/api/v2/image/" plus the key plus "-0".
  std::string addImage(const std::string& albumUri, const std::string& name) {
    std::string key;
    emulator_->withArea<DuplicateCheckArea>(
        [&](DuplicateCheckArea& area) { key = area.addImage("alice", albumUri, name, kPhoto); });
    EXPECT_FALSE(key.empty());
    return key;
  }
  // An empty optional takes the mark away, whereas a null Value sets a mark whose value is null;
  // the answer table needs both.
  void markDeleted(const std::string& key, std::optional<Value> mark) {
    emulator_->withArea<DuplicateCheckArea>(
        [&](DuplicateCheckArea& area) { area.setDeleted(key, std::move(mark)); });
  }

  // The outcome of one check of the photo in the scope.
  Outcome check(const std::string& scope, const std::string& md5) {
    // Shared with the handler, so an answer that comes after the wait has given up still has a
    // place to go.
    auto outcomes = std::make_shared<Collector<Outcome>>();
    auto request = TQAPI::checkForDuplicateFile(
        "file-1", "a.jpg", md5, "alice", scope, manager_,
        [outcomes](const Outcome& outcome) { outcomes->add(outcome); });
    EXPECT_TRUE(request);
    EXPECT_TRUE(outcomes->waitFor(1));
    auto got = outcomes->values();
    // After a timeout the caller gets an error in the domain "test" instead of a read past the end
    // of an empty list.
    return got.empty() ? Outcome(OrvantaPlatform::makeError("test", 0, "no outcome")) : got[0];
  }

  // An ID selects the overload that takes it directly. Without one the operation gets a provider
  // whose node is null, which is the missing container case.
  std::shared_ptr<DetectDuplicateFileOperation> operation(
      std::shared_ptr<OrvantaCore::FileMD5Provider> md5, std::optional<std::string> nodeID) {
    if (!nodeID) {
      return DetectDuplicateFileOperation::make(
          "file-1", "a.jpg", std::move(md5), "alice", std::make_shared<FixedNode>(nullptr),
          manager_, "op-1", OrvantaNetworking::RunnableConditions::alwaysRun());
    }
    return DetectDuplicateFileOperation::make("file-1", "a.jpg", std::move(md5), "alice", *nodeID,
                                              manager_, "op-1",
                                              OrvantaNetworking::RunnableConditions::alwaysRun());
  }

  std::string album_;
  std::string elsewhere_;
  std::string md5_;
};

// A code of 0 or an empty message leaves that member out, which is how rows ask for an incomplete
// answer: code 0 with "Ok" and "{}" gives {"Message":"Ok","Response":{}}. The texts go in
// unescaped, so they must not hold quotes or backslashes.
std::string envelope(int code, const std::string& message, const std::string& response) {
  std::string out = "{";
  if (code) out += R"("Code":)" + std::to_string(code) + ",";
  if (!message.empty()) out += R"("Message":")" + message + R"(",)";
  return out + R"("Response":)" + response + "}";
}

// Wraps the matches the way the service nests them; the argument must already be JSON.
std::string matches(const std::string& forFile) {
  return R"({"ImageSignature":{"Matches":)" + forFile + "}}";
}

}  // namespace

TEST_F(DuplicateCheckTest, TheRequestOnTheWire) {
  addImage(album_, "a.jpg");
  ASSERT_THAT(check(album_, md5_), IsOk());
  auto requests = requestsTo(kCheckPath);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.query, "_verbosity=1");
  // rfind() with position 0 is a prefix test, so a charset after the media type is accepted.
  EXPECT_EQ(r.header("Content-Type").rfind("application/json", 0), 0u) << r.header("Content-Type");
  EXPECT_NE(r.header("Authorization").find("oauth_token=\"" + token_.first + "\""),
            std::string::npos);
  auto body = Value::fromJSON(r.body);
  ASSERT_THAT(body, IsOk()) << r.body;
  // Three members and no more; the next checks name them, so an added member fails here.
  EXPECT_EQ(body->asMap()->size(), 3u) << r.body;
  // The file's ID is the key of its entry, and the service uses the same key for the matches in
  // its answer.
  EXPECT_EQ(*body->get("Metadata"),
            Value(Map{{"file-1", Map{{"MD5", md5_}, {"FileName", "a.jpg"}}}}));
  EXPECT_EQ(body->getBool("ExcludeNoMatches"), false);
  EXPECT_EQ(body->getString("SearchScopeURI"), album_);

  // Equal checks are never joined; without a scope the member is left out.
  ASSERT_THAT(check(album_, md5_), IsOk());
  // Built and sent by hand, because check() always passes a scope.
  auto unscoped = TQAPI::createDuplicateMediaCheckRequest(
      "f", "b.jpg", md5_, "alice", std::nullopt, OrvantaCore::TQNetworking::tokenCredential());
  ASSERT_TRUE(unscoped);
  auto answered = std::make_shared<Collector<int>>();
  manager_->makeRequest(unscoped, false, [answered](const TQAPIResponsePtr&) { answered->add(1); });
  ASSERT_TRUE(answered->waitFor(1));
  // Read again, since the earlier list is a copy from before. Index 2 is the request without a
  // scope, after the two equal checks, which both reached the service.
  requests = requestsTo(kCheckPath);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(Value::fromJSON(requests[2].body)->get("SearchScopeURI"));
  EXPECT_EQ(TQAPI::buildURI(TQAPIEndpoint::node, std::vector<std::string>{"x9"}),
            "/api/v2/node/x9");

  // The user name is one path segment, whatever it holds.
  auto named = TQAPI::createDuplicateMediaCheckRequest("f", "b.jpg", md5_, "j doe/x!search",
                                                       std::nullopt, nullptr);
  // This request is not sent, its URL is enough. The space, slash and "!" of the name are escaped,
  // and the one "!" left starts the action.
  ASSERT_TRUE(named);
  EXPECT_EQ(named->originalBasePortion(), OrvantaSDK::OrvantaURLs::API_URL() +
                                              "/api/v2/user/j%20doe%2Fx%21search!imagesignature");
}

// Each row arranges the service's next answer, runs one check and compares the outcome and the
// failure line in the log.
TEST_F(DuplicateCheckTest, AnswerTable) {
  // The order of adding matters: both images match in the same album, and the earlier one is
  // reported while it is not marked as deleted.
  const std::string first = addImage(album_, "a.jpg");
  const std::string second = addImage(album_, "a-copy.jpg");
  addImage(elsewhere_, "other.jpg");
  const std::string empty = emulator_->addNode("alice", "Album", "Empty", "Empty");
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::function<void(const Outcome&)> expect;
    // The one failure line; empty for none, a prefix when it ends in "...".
    std::string line;
    // Left empty, the scope and the digest fall back to the fixture's album and photo when the row
    // runs.
    std::string scope = {};
    std::string md5 = {};
  };
  // Returns a function, so the fault is injected when its row runs and not while the table is
  // built. It is good for one request, which the row's own check uses up, so the next row meets
  // the normal service.
  auto fault = [this](Fault f) {
    return [this, f] { emulator_->injectFault(kCheckPath, f.once()); };
  };
  auto answer = [&](int status, const std::string& body) {
    return fault(Fault::withStatus(status, body));
  };
  // Takes any of the error enums, as the rows expect kinds from three of them. The ASSERT leaves
  // just the inner function, and the loop goes on with the log checks.
  auto fails = [](auto kind) {
    return [kind](const Outcome& o) {
      ASSERT_FALSE(o.ok());
      EXPECT_THAT(o.error(), ErrorIs(kind));
    };
  };
  auto gives = [](DuplicateCheckResult expected) {
    return [expected](const Outcome& o) {
      ASSERT_THAT(o, IsOk());
      EXPECT_EQ(o->isDuplicate, expected.isDuplicate);
      EXPECT_EQ(o->duplicateImageUri, expected.duplicateImageUri);
    };
  };
  auto nothing = [] {};
  const std::string prefix = "Failed duplicate check for [a.jpg]. ";
  // The rows run in order against one emulator: the deleted marks add up.
  const Row rows[] = {
      {"a transport failure", fault(Fault::ofKind(Fault::Kind::Drop)),
       fails(TQAPIErrorType::sessionError), prefix + "Encountered error: ..."},
      {"no JSON", fault(Fault::ofKind(Fault::Kind::MalformedJSON)),
       fails(DuplicateCheckError::missingResponseJSON), prefix + "No JSON in response."},
      {"a 200 without a message", answer(200, envelope(200, "", matches("{}"))),
       fails(DuplicateCheckError::invalidResponseJSON), prefix + "Missing response message."},
      {"no code", answer(200, envelope(0, "Ok", matches("{}"))),
       fails(DuplicateCheckError::invalidResponseJSON), prefix + "Missing response code."},
      {"404 Invalid SearchScopeURI", answer(404, envelope(404, "Invalid SearchScopeURI", "{}")),
       fails(DuplicateCheckError::invalidSearchScope),
       prefix + "Bad request. Message: Invalid SearchScopeURI"},
      {"the service refuses a node that is not the user's", nothing,
       [&](const Outcome& o) {
         fails(DuplicateCheckError::invalidSearchScope)(o);
         // Makes sure that the 404 came from the emulator's own scope check, as this row injects
         // nothing.
         EXPECT_EQ(requestsTo(kCheckPath).back().status, 404);
       },
       prefix + "Bad request. Message: Invalid SearchScopeURI", "/api/v2/node/nobody"},
      {"another 400", answer(400, envelope(400, "Bad MD5", "{}")),
       fails(NetworkError::invalidParameter), prefix + "Bad request. Message: Bad MD5"},
      {"201", answer(201, envelope(201, "Created", matches("{}"))),
       fails(NetworkError::unknownServerError), prefix + "Code: 201. Message: Created"},
      {"a code without a name", answer(418, envelope(418, "Teapot", "{}")),
       fails(NetworkError::unknownServerError), prefix + "Code: 418. Message: Teapot"},
      {"Matches not an object",
       answer(200, envelope(200, "Ok", matches("[]"))),
       fails(DuplicateCheckError::invalidResponseJSON),
       {}},
      {"no member for the file",
       answer(200, envelope(200, "Ok", matches("{}"))),
       fails(DuplicateCheckError::assetNotFoundInResponse),
       {}},
      {"a member that is not a list of objects",
       answer(200, envelope(200, "Ok", matches(R"({"file-1":[{},1]})"))),
       fails(DuplicateCheckError::assetNotFoundInResponse),
       {}},
      {"no image has the digest: an empty list",
       nothing,
       gives({false, std::nullopt}),
       {},
       {},
       "00000000000000000000000000000000"},
      {"none in the scope, though the user has some",
       nothing,
       gives({false, std::nullopt}),
       {},
       empty},
      {"the first match decides", nothing, gives({true, "/api/v2/image/" + first + "-0"}), {}},
      {"Deleted true is skipped",
       [&] { markDeleted(first, Value(true)); },
       gives({true, "/api/v2/image/" + second + "-0"}),
       {}},
      {"Deleted false and null are skipped too",
       [&] {
         // The presence of the mark decides, not its value: with false on one image and null on
         // the other, no match is left. The next row takes the first mark away, and that image is
         // reported again.
         markDeleted(first, Value(false));
         markDeleted(second, Value());
       },
       gives({false, std::nullopt}),
       {}},
      {"a mark taken away",
       [&] { markDeleted(first, std::nullopt); },
       gives({true, "/api/v2/image/" + first + "-0"}),
       {}},
      {"a match without an image URI",
       answer(200,
              envelope(200, "Ok", matches(R"({"file-1":[{"Deleted":1},{"FileName":"a.jpg"}]})"))),
       gives({true, std::nullopt}),
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.arrange();
    // Starts after the row is arranged, so the capture holds what the check itself logs.
    ScopedLogCapture capture;
    row.expect(check(row.scope.empty() ? album_ : row.scope, row.md5.empty() ? md5_ : row.md5));
    std::vector<std::string> failureLines;
    for (const auto& record : capture.records()) {
      // Other log lines may appear during a check; those without the common prefix are ignored.
      if (!record.message.starts_with(prefix)) continue;
      failureLines.push_back(record.message);
      EXPECT_EQ(record.category, "☁️ Orvanta API");
      EXPECT_EQ(record.type, OrvantaPlatform::LogType::Error);
    }
    if (row.line.empty()) {
      // An answer that passes the code and message checks but has unusable matches gives an error
      // without such a line, just as a success does. front() is evaluated when the expectation
      // fails, so not on an empty list.
      EXPECT_TRUE(failureLines.empty()) << failureLines.front();
    } else if (row.line.ends_with("...")) {
      ASSERT_EQ(failureLines.size(), 1u);
      // Drops the three dots and asks for a longer line than the rest, so some error text has to
      // follow "Encountered error: ".
      const std::string head = row.line.substr(0, row.line.size() - 3);
      EXPECT_TRUE(failureLines[0].starts_with(head) && failureLines[0].size() > head.size())
          << failureLines[0];
    } else {
      // Comparing whole lists demands exactly one line with exactly this text.
      EXPECT_EQ(failureLines, std::vector<std::string>{row.line});
    }
  }
}

// Covers both ways to name the container, by ID and through a provider. The photo lies in one
// album, so the two operations must come to different answers.
TEST_F(DuplicateCheckTest, TheOperationFindsTheFileInItsContainer) {
  addImage(album_, "a.jpg");
  auto viaID = operation(std::make_shared<DeferredMD5>(md5_), idOf(album_));
  EXPECT_EQ(viaID->identifier(), "DetectDuplicateFileOperation");
  EXPECT_EQ(viaID->info(), OrvantaNetworking::AnyHashable("op-1"));
  EXPECT_EQ(viaID->retryCount(), 0);
  EXPECT_FALSE(viaID->runtime());
  auto viaProvider = DetectDuplicateFileOperation::make(
      "file-1", "a.jpg", std::make_shared<DeferredMD5>(md5_), "alice",
      std::make_shared<FixedNode>(nodeWithID(idOf(elsewhere_))), manager_, "op-2",
      OrvantaNetworking::RunnableConditions::alwaysRun());
  // The ID is empty when a provider was given; the scope then comes from the provider's node, as
  // the recorded requests show below.
  EXPECT_FALSE(viaProvider->containerNodeID());

  auto queue = std::make_shared<OrvantaPlatform::OperationQueue>("duplicate checks");
  queue->addOperation(viaID);
  queue->addOperation(viaProvider);
  ASSERT_TRUE(viaID->waitUntilFinished(10s));
  ASSERT_TRUE(viaProvider->waitUntilFinished(10s));
  ASSERT_TRUE(viaID->result());
  ASSERT_THAT(*viaID->result(), IsOk());
  EXPECT_TRUE((*viaID->result())->isDuplicate);
  ASSERT_THAT(*viaProvider->result(), IsOk());
  EXPECT_FALSE((*viaProvider->result())->isDuplicate);  // the other album holds no copy

  auto requests = requestsTo(kCheckPath);
  ASSERT_EQ(requests.size(), 2u);
  // The queue may send the two requests in either order, so both lists are sorted before they are
  // compared.
  std::vector<std::string> scopes;
  for (const auto& r : requests)
    scopes.push_back(*Value::fromJSON(r.body)->getString("SearchScopeURI"));
  std::sort(scopes.begin(), scopes.end());
  std::vector<std::string> expected{album_, elsewhere_};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(scopes, expected);
}

TEST_F(DuplicateCheckTest, FailuresBeforeTheRequest) {
  {
    SCOPED_TRACE("no container node");
    auto md5 = std::make_shared<DeferredMD5>(md5_);
    auto op = operation(md5, std::nullopt);
    ScopedLogCapture capture;
    // Started without a queue: these failures are reached inside start(), so the outcome can be
    // read on the next line without waiting.
    op->start();
    EXPECT_TRUE(op->isFinished());
    EXPECT_THAT(op->result()->error(), ErrorIs(OperationError::missingContainerNode));
    // The container is looked up before the digest, so nothing is spent on hashing when there is
    // nowhere to search.
    EXPECT_EQ(md5->asked(), 0);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "Missing node for duplicate file check.");
    EXPECT_EQ(capture.records()[0].category, "☁️ Detect Duplicate Operation");
  }
  {
    SCOPED_TRACE("the digest failed");
    auto failure = OrvantaPlatform::makeError("Files", 2, "cannot read");
    auto op = operation(std::make_shared<DeferredMD5>(Result<std::string>(failure)), idOf(album_));
    ScopedLogCapture capture;
    op->start();
    ErrorPtr error = op->result()->error();
    EXPECT_THAT(error, ErrorIs(OperationError::missingMD5));
    EXPECT_EQ(error->domain, "OrvantaAPI.DetectDuplicateFileOperation.OperationError");
    // The provider's error is kept as the underlying one, so the cause of the missing digest is
    // not lost.
    EXPECT_EQ(error->underlying, failure);
    EXPECT_TRUE(capture.contains("Error retrieving MD5 for duplicate file check."));
  }
  {
    SCOPED_TRACE("no client credential");
    // Hides the credential of the signed-in fixture until the block ends, so no request can be
    // built.
    OrvantaTesting::ClientCredentialScope none(nullptr);
    auto op = operation(std::make_shared<DeferredMD5>(md5_), idOf(album_));
    op->start();
    EXPECT_TRUE(op->isFinished());  // at once, before start() returned
    EXPECT_THAT(op->result()->error(), ErrorIs(DuplicateCheckError::requestCreationFailed));
  }
  // Holds for the three blocks together: none of their failures reached the service.
  EXPECT_TRUE(requestsTo(kCheckPath).empty());
}

TEST_F(DuplicateCheckTest, ACancelInFlightCancelsTheRequestAndIgnoresItsAnswer) {
  // The service holds its answer for 5 s (the emulator's longest wait).
  emulator_->injectFault(kCheckPath, Fault::delayed(5s).once());
  auto md5 = std::make_shared<DeferredMD5>();
  auto op = operation(md5, idOf(album_));
  op->start();
  // The digest makes the operation send its check from within this call, so the cancel below meets
  // a request already handed to the manager.
  md5->deliver(md5_);
  EXPECT_TRUE(op->isExecuting());
  op->cancel();
  EXPECT_TRUE(op->isFinished());
  // The cancel finishes the operation at once and stores no outcome, without waiting for the
  // request to end.
  EXPECT_FALSE(op->result());
  // The call ends long before the service answers: it was cancelled, and its
  // cancel, which the operation ignores, is the answer.
  ASSERT_TRUE(OrvantaTesting::eventually(
      [&] {
        drainResponses();
        // Neither running nor waiting calls may remain. The limit of 3 s is below the 5 s delay,
        // so passing shows that the call was ended early and did not run its course.
        const auto snapshot = manager_->snapshot();
        return snapshot.running == 0 && snapshot.waiting == 0;
      },
      3s));
  EXPECT_FALSE(op->result());
  op->cancel();  // a second cancel changes nothing
  EXPECT_TRUE(op->isFinished());
}

// A cancel does not withdraw the request for the digest, so the handler still runs afterwards. The
// two blocks pin down what it then does with a digest and with a failure.
TEST_F(DuplicateCheckTest, ACancelDuringTheDigest) {
  {
    SCOPED_TRACE("a digest that comes later still sends the check");
    auto md5 = std::make_shared<DeferredMD5>();
    auto op = operation(md5, idOf(album_));
    op->start();
    op->cancel();
    EXPECT_TRUE(op->isFinished());
    md5->deliver(md5_);
    // The operation is finished already, so the recorded request is what shows that the check went
    // out.
    ASSERT_TRUE(OrvantaTesting::eventually([&] { return requestsTo(kCheckPath).size() == 1; }));
    drainResponses();
    // The answer of the late check is dropped, unlike the digest failure in the next block.
    EXPECT_FALSE(op->result());
  }
  {
    SCOPED_TRACE("a digest failure that comes later is stored");
    auto md5 = std::make_shared<DeferredMD5>();
    auto op = operation(md5, idOf(album_));
    int finishedNotices = 0;
    op->addObserver([&](OrvantaPlatform::Operation&, const std::string& key,
                        OrvantaPlatform::Operation::Change change) {
      // Counts the notices sent after the change; those sent before it would double the number.
      if (key == OrvantaPlatform::Operation::kIsFinished &&
          change == OrvantaPlatform::Operation::Change::Did)
        ++finishedNotices;
    });
    op->start();
    op->cancel();
    md5->deliver(OrvantaPlatform::makeError("Files", 2, "gone"));
    // The outcome changes after the finish here: empty after the cancel, an error after the late
    // digest. Code that reads the result once when the operation finishes will not see it.
    ASSERT_TRUE(op->result());
    EXPECT_THAT(op->result()->error(), ErrorIs(OperationError::missingMD5));
    EXPECT_EQ(finishedNotices, 1);  // finished once
  }
}

TEST_F(DuplicateCheckTest, AnOperationReleasedInFlightDropsTheAnswer) {
  // The request starts only once the operation is gone, so its answer comes
  // after that however slowly this machine runs.
  manager_->pause();
  auto md5 = std::make_shared<DeferredMD5>();
  auto op = operation(md5, idOf(album_));
  // Watches the operation without keeping it alive.
  std::weak_ptr<DetectDuplicateFileOperation> weak = op;
  op->start();
  md5->deliver(md5_);
  op.reset();
  // The test held the last reference: the request waiting in the paused manager does not own the
  // operation. A handler that captured it strongly would make this fail.
  EXPECT_TRUE(weak.expired());
  manager_->resume();
  ASSERT_TRUE(OrvantaTesting::eventually([&] {
    drainResponses();
    // Both parts are needed: before the request starts, nothing is running either, and the loop
    // would stop too early.
    return !requestsTo(kCheckPath).empty() && manager_->snapshot().running == 0;
  }));
}

// Runs one operation twice. The reset clears the result and the finished state, after which
// start() works as it did the first time.
TEST_F(DuplicateCheckTest, PrepareForRetryMakesTheOperationReadyWithoutAResult) {
  addImage(album_, "a.jpg");
  auto op = operation(std::make_shared<DeferredMD5>(md5_), idOf(album_));
  op->start();
  ASSERT_TRUE(op->waitUntilFinished(10s));
  ASSERT_TRUE(op->result());
  // Shared with the observer: the second run's notices may still come while
  // this test ends.
  auto notices = std::make_shared<Collector<std::string>>();
  // Added after the first run, so the list begins with the notices of the reset.
  op->addObserver([notices](OrvantaPlatform::Operation&, const std::string& key,
                            OrvantaPlatform::Operation::Change change) {
    // Keeps the names of the changed properties in order, and just for changes that have taken
    // place.
    if (change == OrvantaPlatform::Operation::Change::Did) notices->add(key);
  });
  op->prepareForRetry();
  EXPECT_FALSE(op->result());
  EXPECT_EQ(op->state(), DetectDuplicateFileOperation::OperationState::ready);
  // The reset does not count as a retry here: the number stays 0, as it was before the first run.
  EXPECT_EQ(op->retryCount(), 0);
  EXPECT_FALSE(op->runtime());
  // Already finished, so only the move back to ready is announced.
  EXPECT_EQ(notices->values(), (std::vector<std::string>{"isFinished", "isReady"}));

  // The provider still holds its digest and hands it out again, so the second run needs no new
  // setup.
  op->start();
  ASSERT_TRUE(OrvantaTesting::eventually([&] { return op->isFinished(); }));
  ASSERT_TRUE(op->result());
  EXPECT_TRUE((*op->result())->isDuplicate);
  // The second run asked the service again instead of reusing the earlier answer.
  EXPECT_EQ(requestsTo(kCheckPath).size(), 2u);
}
