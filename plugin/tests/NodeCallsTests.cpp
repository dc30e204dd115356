// The plug-in's node calls against the emulator: creating, finding and
// fetching nodes, the classified failures and the waiting forms.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/api/TQAPIManager.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/plugin/NodeCalls.h"
#include "orvanta/plugin/tests/NodeCallsFixture.h"
#include "orvanta/testing/Matchers.h"

using OrvantaTesting::ErrorIs;

using namespace OrvantaAmbrelPlugin;
using namespace OrvantaAmbrelPluginTest;
using OrvantaModel::NodeType;
using OrvantaPlatform::Value;
using OrvantaTesting::Fault;
using CreateError = NodeCalls::CreateError;

namespace {

// The domain of failures the node calls classify themselves; errors from the layer below keep the
// other domain, kTQError.
const char* kCreateErrorDomain = "OrvantaAPI.TQAPIManager.CreateError";

// The second creation is answered with 409, yet the call succeeds: the node comes out of the
// conflict answer. The count of one album shows that nothing was added.
TEST_F(NodeCallsTest, CreatingAnAlbumTwiceGivesTheExistingNode) {
  auto first = createAlbum();
  ASSERT_TRUE(first) << first.error()->debugDescription();
  auto second = createAlbum();
  ASSERT_TRUE(second) << second.error()->debugDescription();

  EXPECT_EQ((*first)->uri(), (*second)->uri());
  EXPECT_EQ((*second)->name(), kAlbumName);
  EXPECT_EQ((*second)->urlName(), kAlbumUrlName);
  EXPECT_EQ((*second)->nodeType(), NodeType::album);
  EXPECT_EQ(albumCount(), 1u);

  auto sent = childrenRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].status, 201);
  EXPECT_EQ(sent[1].status, 409);
  // The body's members, in their order.
  const std::string& body = sent[0].body;
  // Each search starts where the last member was found, so a member that is present but comes too
  // early in the body is not found and the test fails.
  std::size_t at = 0;
  for (const char* member :
       {R"("Name":"Published from Ambrel")", R"("Type":"Album")", R"("Privacy":"Private")",
        R"("SecurityType":"None")", R"("Description":"")", R"("AutoRename":false)",
        R"("UrlName":"Published-from-Ambrel")"}) {
    auto found = body.find(member, at);
    ASSERT_NE(found, std::string::npos) << member << " in " << body;
    at = found;
  }
}

TEST_F(NodeCallsTest, FetchesAlbumWithItsImageCountAndFolder) {
  auto album = createAlbum();
  ASSERT_TRUE(album);
  // The count is set after the creation, so 42 can only come from the fetch and not from the node
  // that the creation returned.
  ASSERT_TRUE(emulator_.setAlbumImageCount("alice", kAlbumUrlName, 42));

  auto fetched = calls_->getAlbumAndWait((*album)->uri());
  ASSERT_TRUE(fetched) << fetched.error()->debugDescription();
  EXPECT_EQ((*fetched)->imageCount(), 42);
  EXPECT_EQ((*fetched)->uri(), (*album)->uri());

  auto folder = calls_->getFolderAndWait(root_);
  ASSERT_TRUE(folder) << folder.error()->debugDescription();
  EXPECT_EQ((*folder)->nodeType(), NodeType::folder);
  EXPECT_TRUE((*folder)->childCount());

  // The asynchronous form answers once, on the manager's response queue.
  auto done = std::make_shared<OrvantaPlatform::DispatchSemaphore>(0);
  // The counter and the semaphore are shared with the callback, so they outlive this test's frame
  // should the answer come after the wait gave up.
  auto onResponseQueue = std::make_shared<std::atomic<int>>(0);
  calls_->getAlbum((*album)->uri(), [this, done, onResponseQueue](auto outcome) {
    // Counts only a successful outcome on the right queue, so the expected 1 proves both at once.
    if (outcome && manager_->isResponseQueueCurrent()) ++*onResponseQueue;
    done->signal();
  });
  ASSERT_TRUE(done->waitFor(5s));
  EXPECT_EQ(*onResponseQueue, 1);

  // The fetch asks for the album expansions inline.
  const auto& fetch = emulator_.requests();
  bool expanded = false;
  for (const auto& r : fetch) {
    // Two fetches of this album were sent, one from each form. The flag is overwritten at each
    // match, so the later one decides, and it needs both expansions in its query.
    if (r.method == "GET" && r.path == (*album)->uri()) {
      expanded = r.query.find("HighlightImage") != std::string::npos &&
                 r.query.find("ImageSizeSmall") != std::string::npos;
    }
  }
  EXPECT_TRUE(expanded);
}

// Needed ahead of its definition because the two types refer to each other: a case's arrange step
// takes the fixture, and the fixture takes the case as its parameter.
class NodeCallFailure;

struct FailureCase {
  // Also becomes the last part of the test's name, so it must be unique in the suite and made of
  // letters, digits or underscores.
  const char* name;
  bool fetch;  // an album fetch, else a creation
  // Makes the service answer as the case needs; returns the URI to fetch.
  std::function<std::string(NodeCallFailure&, OrvantaTesting::Emulator&, const std::string& root)>
      arrange;
  std::string domain;
  long code;
  // When empty, the response code is not checked at all; it does not claim that the error lacks
  // one.
  std::optional<long> responseCode;
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) {
  return os << c.name;
}

class NodeCallFailure : public NodeCallsTest, public ::testing::WithParamInterface<FailureCase> {
 public:
  // Public, so that faultOnFetch, a free function, can reach the fixture's protected creation.
  auto createAlbumForTest() { return createAlbum(); }
};

TEST_P(NodeCallFailure, FailsWithTheClassifiedError) {
  const auto& c = GetParam();
  // Has to come before the call under test, since it plants the fault. Creation cases return an
  // empty URI, which their branch does not use.
  std::string uri = c.arrange(*this, emulator_, root_);
  OrvantaPlatform::ErrorPtr error;
  if (c.fetch) {
    auto outcome = calls_->getAlbumAndWait(uri);
    ASSERT_FALSE(outcome);
    error = outcome.error();
  } else {
    auto outcome = createAlbum();
    ASSERT_FALSE(outcome);
    error = outcome.error();
  }
  EXPECT_THAT(error, ErrorIs(c.domain, c.code));
  if (c.responseCode) {
    // The error carries the response code as decimal text, so 500 is compared as "500".
    EXPECT_EQ(error->userInfo.at(NodeCalls::kResponseCodeKey), std::to_string(*c.responseCode));
  }
}

std::string faultOnCreation(OrvantaTesting::Emulator& e, const std::string& root, Fault fault) {
  fault.method = "POST";
  e.injectFault(root + "!children", std::move(fault));
  return {};
}

// A fetch of a fresh album whose answer the fault replaces.
std::string faultOnFetch(NodeCallFailure& t, OrvantaTesting::Emulator& e, Fault fault) {
  // The album is created before the fault is planted, so there is a real URI to attach it to and
  // the creation itself is answered normally.
  auto album = t.createAlbumForTest();
  if (!album) return {};
  fault.method = "GET";
  fault.exactPath = true;
  e.injectFault((*album)->uri(), std::move(fault));
  return (*album)->uri();
}

const char* kTQError = "TQAPIErrorDomain";

// The cases sort failures by how far the answer could be used. An unexpected response code gives 0
// and keeps that code (500, 200, 404); a node that cannot be turned into the wanted kind gives 2;
// an answer without the node gives 3. A body that is not JSON, or has no code of its own, fails
// lower down with 100 in the other domain.
INSTANTIATE_TEST_SUITE_P(
    Answers, NodeCallFailure,
    ::testing::Values(
        FailureCase{"ServerErrorOnCreation", false,
                    [](auto&, auto& e, const auto& root) {
                      return faultOnCreation(e, root, Fault::withStatus(500, ""));
                    },
                    kCreateErrorDomain, 0, 500},
        FailureCase{"OkIsUnexpectedForCreation", false,
                    [](auto&, auto& e, const auto& root) {
                      // A real node is put in the body so that the code is the only thing wrong: a
                      // creation expects 201, and 200 fails even with a complete node.
                      Value rootNode = e.nodesOf("alice").front();
                      Value body = OrvantaPlatform::Map{
                          {"Code", 200}, {"Response", OrvantaPlatform::Map{{"Node", rootNode}}}};
                      return faultOnCreation(e, root, Fault::withStatus(200, body.toJSON()));
                    },
                    kCreateErrorDomain, 0, 200},
        FailureCase{"ConflictWithoutTheNode", false,
                    [](auto&, auto& e, const auto& root) {
                      // Unlike the conflict met when an album is created twice, this one names no
                      // existing node, so there is nothing to return in place of a new one.
                      return faultOnCreation(
                          e, root,
                          Fault::withStatus(409,
                                            R"({"Code":409,"Message":"Conflict","Conflicts":{}})"));
                    },
                    kCreateErrorDomain, 3, std::nullopt},
        FailureCase{"CreatedNodeThatIsNoNode", false,
                    [](auto&, auto& e, const auto& root) {
                      return faultOnCreation(
                          e, root,
                          Fault::withStatus(
                              201, R"({"Code":201,"Response":{"Node":{"Uri":"/api/v2/node/x"}}})"));
                    },
                    kCreateErrorDomain, 2, std::nullopt},
        FailureCase{"MalformedJSON", false,
                    [](auto&, auto& e, const auto& root) {
                      return faultOnCreation(e, root, Fault::ofKind(Fault::Kind::MalformedJSON));
                    },
                    kTQError, 100, std::nullopt},
        FailureCase{"NoResponseCode", false,
                    [](auto&, auto& e, const auto& root) {
                      // The HTTP status is 201, but the body lacks its "Code" member, and the
                      // status alone does not make the answer count.
                      return faultOnCreation(e, root, Fault::withStatus(201, R"({"Response":{}})"));
                    },
                    kTQError, 100, std::nullopt},
        FailureCase{"UnknownNode", true,
                    [](auto&, auto&, const auto&) { return std::string("/api/v2/node/nope"); },
                    kCreateErrorDomain, 0, 404},
        FailureCase{"FetchWithoutNode", true,
                    [](auto& test, auto& e, const auto&) {
                      return faultOnFetch(test, e,
                                          Fault::withStatus(200, R"({"Code":200,"Response":{}})"));
                    },
                    kCreateErrorDomain, 3, std::nullopt},
        FailureCase{"FetchOfNoAlbum", true,
                    [](auto& test, auto& e, const auto&) {
                      // The node is there but holds only a URI. The case above has no node at all,
                      // which is why that one gives 3 and this one 2.
                      return faultOnFetch(
                          test, e,
                          Fault::withStatus(200,
                                            R"({"Code":200,"Response":{"Node":{"Uri":"/x"}}})"));
                    },
                    kCreateErrorDomain, 2, std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(NodeCallsTest, TransportFailurePassesThrough) {
  // Limited to POST on the children path, so only the creation is hit. The test checks the domain
  // alone, since the point is that the error is not rewrapped as a creation error.
  emulator_.injectFault(root_ + "!children",
                        Fault::ofKind(Fault::Kind::DropRequest).forMethod("POST"));
  auto outcome = createAlbum();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error()->domain, "TQAPIErrorDomain") << outcome.error()->debugDescription();
}

TEST_F(NodeCallsTest, WaitingFormGivesUpButTheRequestRunsToItsEnd) {
  emulator_.injectFault(root_ + "!children", Fault::delayed(1500ms).forMethod("POST"));
  // A second set of calls over the same manager, with its own 200 ms limit. The answer is held for
  // 1500 ms, so returning in under 1 s means that the wait ended by its limit and not by the
  // answer.
  auto impatient = std::make_shared<NodeCalls>(manager_, 200ms);

  const auto started = std::chrono::steady_clock::now();
  auto outcome = impatient->createNodeAndWait(NodeType::album, kAlbumName, std::nullopt, root_);
  ASSERT_FALSE(outcome);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_THAT(outcome.error(),
              ErrorIs(kCreateErrorDomain, static_cast<long>(CreateError::timedoutWaiting)));

  // The late answer lands in the abandoned box; the album exists.
  ASSERT_TRUE(eventually([&] { return albumCount() == 1; }, 5s));
  // The delay must go first, or the next creation would be held up too. That creation meets the
  // album left by the abandoned request and returns it.
  emulator_.clearFaults();
  auto existing = createAlbum();
  ASSERT_TRUE(existing);
  EXPECT_EQ((*existing)->urlName(), kAlbumUrlName);
}

// Answers are delivered on the response queue, so a call that blocked there would hold up the very
// answer it waits for. The waiting forms must notice this and fail without waiting.
TEST_F(NodeCallsTest, WaitingFormOnTheResponseQueueFailsAtOnce) {
  auto done = std::make_shared<OrvantaPlatform::DispatchSemaphore>(0);
  std::vector<OrvantaPlatform::ErrorPtr> errors;
  std::chrono::steady_clock::duration took{};
  // The request is null and its response ignored; it serves only to get this code run in a manager
  // callback.
  manager_->makeRequest(nullptr, false, [&](const OrvantaAPI::TQAPIResponsePtr&) {
    const auto started = std::chrono::steady_clock::now();
    auto created = calls_->createNodeAndWait(NodeType::album, kAlbumName, std::nullopt, root_);
    auto album = calls_->getAlbumAndWait(root_);
    auto folder = calls_->getFolderAndWait(root_);
    took = std::chrono::steady_clock::now() - started;
    // A call that succeeded leaves a null entry, which the loop below reports as a failure.
    errors = {created ? nullptr : created.error(), album ? nullptr : album.error(),
              folder ? nullptr : folder.error()};
    done->signal();
  });
  // Longer than the three calls could take if each sat out its 3 s limit, about 9 s, so that
  // mistake shows up in the time check below and not as a missing signal.
  ASSERT_TRUE(done->waitFor(10s));
  EXPECT_LT(took, 1s);
  for (const auto& error : errors) {
    ASSERT_TRUE(error);
    EXPECT_THAT(error,
                ErrorIs(kCreateErrorDomain, static_cast<long>(CreateError::timedoutWaiting)));
  }
}

// Only builds the request; nothing is sent. Without a URL name, AutoRename is left out as well,
// while the album creation in the first test sends both.
TEST_F(NodeCallsTest, CreationRequestCarriesTheUrlNameOnlyWhenGiven) {
  auto without = NodeCalls::createNodeRequest(
      "Trip", NodeType::folder, root_, OrvantaModel::NodePrivacyLevel::unlisted,
      OrvantaModel::NodeSecurityType::grant, "notes", std::nullopt);
  ASSERT_TRUE(without);
  EXPECT_EQ(*without->bodyParameters().find("Type")->asString(), "Folder");
  EXPECT_EQ(*without->bodyParameters().find("Privacy")->asString(), "Unlisted");
  // The service's word differs from the enumerator: grant is sent as "GrantAccess".
  EXPECT_EQ(*without->bodyParameters().find("SecurityType")->asString(), "GrantAccess");
  EXPECT_EQ(*without->bodyParameters().find("Description")->asString(), "notes");
  EXPECT_FALSE(without->bodyParameters().contains("AutoRename"));
  EXPECT_FALSE(without->bodyParameters().contains("UrlName"));
}

}  // namespace
