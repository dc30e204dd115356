/*
 * Checks how an upload request is built, signed and refused, and how a destination is obtained
 * from an operation that creates a node. The request tests run with a consumer credential and a
 * stored user token, both set up by the fixture and withdrawn afterwards because they reach the
 * request builder from outside its arguments. The destination tests run a real create-node
 * operation against a store that answers within the call, so they need neither network nor
 * waiting.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/api/CreateNodeOperation.h"
#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/foundation/core/tests/CoreTestSupport.h"
#include "orvanta/model/BasicNode.h"
#include "orvanta/platform/base/Error.h"
#include "orvanta/sdk/OAuthCredential.h"
#include "orvanta/sdk/OrvantaURLs.h"
#include "orvanta/testing/ClientCredentialScope.h"
#include "orvanta/uploading/UploadDestination.h"
#include "orvanta/uploading/UploadRequest.h"

using namespace OrvantaUploading;
using OrvantaPlatform::URLRequest;
using TQAPI::UploadError;
using TQAPI::UploadHeaderField;

namespace {

// Supplies what signing reads from outside the call: the consumer pair through a scope object and
// the user token through a static setting. Tests must not assume that either survives into the
// next test.
class UploadRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    credential_.emplace("consumer-key", "consumer-secret");
    OrvantaCore::TQNetworking::setToken(OrvantaSDK::OAuthCredential("token-key", "token-secret"));
  }
  void TearDown() override {
    // The token is static state, so it has to be cleared explicitly. The two are undone in the
    // reverse order of SetUp.
    OrvantaCore::TQNetworking::setToken(std::nullopt);
    credential_.reset();
  }

  // Keeps the order in which the request lists its fields, because the test compares order as well
  // as presence.
  static std::vector<std::string> headerNames(const URLRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.allHTTPHeaderFields()) names.push_back(name);
    return names;
  }

  OrvantaCore::testing::IsolatedEnvironment env_;
  // Optional so that the scope opens in SetUp and closes in TearDown instead of lasting as long as
  // the fixture object.
  std::optional<OrvantaTesting::ClientCredentialScope> credential_;
};

// Compares the whole header list, so an added, missing or moved header fails the test even if each
// single value is right.
TEST_F(UploadRequestTest, NodeUploadIsASignedPutWithHeadersInOrder) {
  auto request = TQAPI::uploadRequest(UploadDestination::node("/api/v2/node/abc"), "my photo.jpg");
  ASSERT_TRUE(request) << request.error()->debugDescription();

  EXPECT_EQ(request->httpMethod(), "PUT");
  EXPECT_EQ(request->timeoutInterval(), 300);
  ASSERT_TRUE(request->url());
  // The name is percent-encoded in the path, where the space becomes %20, but travels unencoded in
  // the filename header checked below.
  EXPECT_EQ(request->url()->absoluteString(),
            OrvantaSDK::OrvantaURLs::UPLOAD_URL() + "/my%20photo.jpg");
  // The request itself carries no body; the file's content has to be supplied separately when the
  // upload is made.
  EXPECT_FALSE(request->httpBody());
  EXPECT_EQ(headerNames(*request),
            (std::vector<std::string>{"X-Orva-FileName", "X-Orva-Version", "X-Orva-ResponseType",
                                      "X-Orva-Uploader", "User-Agent", "X-Orva-NodeUri",
                                      "Authorization"}));
  EXPECT_EQ(value(*request, UploadHeaderField::filename), "my photo.jpg");
  EXPECT_EQ(value(*request, UploadHeaderField::version), "v2");
  EXPECT_EQ(value(*request, UploadHeaderField::responseType), "JSON");
  const std::string userAgent = OrvantaCore::TQNetworking::userAgent();
  // The same user agent string goes into two fields, the service's own uploader field and the
  // standard User-Agent.
  EXPECT_EQ(value(*request, UploadHeaderField::uploader), userAgent);
  EXPECT_EQ(value(*request, UploadHeaderField::userAgent), userAgent);
  EXPECT_EQ(value(*request, UploadHeaderField::nodeUri), "/api/v2/node/abc");
  auto authorization = request->value("Authorization");
  ASSERT_TRUE(authorization);
  // The token's key is sent in clear as an OAuth parameter. The secret only takes part in
  // computing the signature, so it must not appear anywhere in the header.
  EXPECT_NE(authorization->find("oauth_token=\"token-key\""), std::string::npos);
  EXPECT_EQ(authorization->find("token-secret"), std::string::npos);
}

// Tries four destinations against four destination fields: of the 16 combinations, 4 must hold a
// value and the other 12 must be absent. A request with two destination headers would leave the
// target ambiguous.
TEST_F(UploadRequestTest, EachDestinationSetsExactlyItsOwnHeader) {
  struct Row {
    UploadDestination destination;
    UploadHeaderField field;
    std::string value;
  };
  // The first three kinds send their URI unchanged. A system album has no URI here and sends the
  // name of its type, so bio becomes "Bio".
  const Row rows[] = {
      {UploadDestination::album("/api/v2/album/k"), UploadHeaderField::albumUri, "/api/v2/album/k"},
      {UploadDestination::node("/api/v2/node/n"), UploadHeaderField::nodeUri, "/api/v2/node/n"},
      {UploadDestination::image("/api/v2/image/i-0"), UploadHeaderField::imageUri,
       "/api/v2/image/i-0"},
      {UploadDestination::systemAlbum(SystemAlbumType::bio), UploadHeaderField::systemAlbumType,
       "Bio"},
  };
  const UploadHeaderField destinationFields[] = {
      UploadHeaderField::albumUri, UploadHeaderField::nodeUri, UploadHeaderField::imageUri,
      UploadHeaderField::systemAlbumType};
  for (const auto& row : rows) {
    auto request = TQAPI::uploadRequest(row.destination, "a.jpg");
    ASSERT_TRUE(request);
    for (auto field : destinationFields) {
      if (field == row.field) {
        EXPECT_EQ(value(*request, field), row.value);
      } else {
        // Absent is required, not merely empty, and the message names the field that should not
        // have been set.
        EXPECT_FALSE(value(*request, field)) << TQAPI::rawValue(field);
      }
    }
  }
}

// Covers values that cannot be put in a header: empty ones, and ones with a line break or NUL that
// would end the header early or start another.
TEST_F(UploadRequestTest, RefusesEmptyOrHeaderBreakingNamesAndUris) {
  struct Row {
    const char* what;
    UploadDestination destination;
    std::string filename;
    UploadError error;
  };
  // The row with both name and node empty fixes the order of the checks: the filename error wins.
  // The NUL row gives an explicit length of 7, since a plain literal would stop at the NUL and
  // yield just "a". A faulty URI is reported by the error of its own destination kind.
  const Row rows[] = {
      {"empty name", UploadDestination::node("/api/v2/node/n"), "",
       UploadError::invalidDestinationFilename},
      {"empty name first", UploadDestination::node(""), "",
       UploadError::invalidDestinationFilename},
      {"empty node", UploadDestination::node(""), "a.jpg", UploadError::invalidNodeUri},
      {"empty album", UploadDestination::album(""), "a.jpg", UploadError::invalidAlbumUri},
      {"empty image", UploadDestination::image(""), "a.jpg", UploadError::invalidImageUri},
      {"CRLF in name", UploadDestination::node("/api/v2/node/n"), "a.jpg\r\nX-Orva-AlbumUri: x",
       UploadError::invalidDestinationFilename},
      {"NUL in name", UploadDestination::node("/api/v2/node/n"), std::string("a\0b.jpg", 7),
       UploadError::invalidDestinationFilename},
      {"LF in node", UploadDestination::node("/api/v2/node/n\nEvil: 1"), "a.jpg",
       UploadError::invalidNodeUri},
      {"CR in album", UploadDestination::album("/api/v2/album/k\r"), "a.jpg",
       UploadError::invalidAlbumUri},
      {"LF in image", UploadDestination::image("/api/v2/image/i\n"), "a.jpg",
       UploadError::invalidImageUri},
  };
  for (const auto& row : rows) {
    auto request = TQAPI::uploadRequest(row.destination, row.filename);
    // Fatal, because the lines below read the error, which a successful result would not have.
    ASSERT_FALSE(request) << row.what;
    EXPECT_TRUE(OrvantaPlatform::isError(request.error(), row.error))
        << row.what << ": " << request.error()->debugDescription();
    // Callers tell errors apart by domain and code, so the domain string is part of what must stay
    // stable.
    EXPECT_EQ(request.error()->domain, "OrvantaAPI.TQAPI.UploadError");
  }
}

// Removes the token that SetUp stored but keeps the consumer credential. The request must still be
// built and carry an Authorization header, so a missing login is not an error at this stage.
TEST_F(UploadRequestTest, BuiltAndSignedWithoutAStoredToken) {
  OrvantaCore::TQNetworking::setToken(std::nullopt);
  auto request = TQAPI::uploadRequest(UploadDestination::node("/api/v2/node/n"), "a.jpg");
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->value("Authorization"));
}

// Converts each listed field to its header name and back. HTTP header names ignore case, but this
// lookup does not, so the lower-case spelling finds nothing.
TEST(UploadHeaderField, RawValuesRoundTripCaseSensitively) {
  for (auto field :
       {UploadHeaderField::albumUri, UploadHeaderField::filename, UploadHeaderField::imageUri,
        UploadHeaderField::nodeUri, UploadHeaderField::responseType,
        UploadHeaderField::systemAlbumType, UploadHeaderField::uploader,
        UploadHeaderField::userAgent, UploadHeaderField::version}) {
    EXPECT_EQ(TQAPI::uploadHeaderFieldFromRawValue(TQAPI::rawValue(field)), field);
  }
  EXPECT_FALSE(TQAPI::uploadHeaderFieldFromRawValue("x-orva-filename"));

  URLRequest request;
  setValue(request, "a.jpg", UploadHeaderField::filename);
  EXPECT_EQ(request.value("X-Orva-FileName"), "a.jpg");
  // Setting no value removes the field, so a request can be reused without a stale header
  // remaining.
  setValue(request, std::nullopt, UploadHeaderField::filename);
  EXPECT_FALSE(value(request, UploadHeaderField::filename));
}

// A store whose creation answers once with the given outcome.
class OneShotStore : public OrvantaModel::NodeCreator, public OrvantaModel::NodeFetcher {
 public:
  // The result is kept as a member and copied out on each call, so success and failure are both
  // chosen when the store is made.
  explicit OneShotStore(OrvantaPlatform::Result<OrvantaModel::NodePtr> answer)
      : answer_(std::move(answer)) {}
  void createNode(OrvantaModel::NodeType, const std::string&, const std::optional<std::string>&,
                  const std::string&, Completion done) override {
    // Completes before createNode returns, which lets a test look at the operation's outcome
    // straight after starting it. An empty completion is permitted.
    if (done) done(answer_);
  }
  OrvantaPlatform::Result<OrvantaModel::NodePtr> createNodeAndWait(
      OrvantaModel::NodeType, const std::string&, const std::optional<std::string>&,
      const std::string&) override {
    return answer_;
  }
  // Drops the completion without calling it, so code that waits for an album through this store
  // would wait forever. The folder variant behaves the same way.
  void getAlbum(const std::string&, AlbumCompletion) override {}
  OrvantaPlatform::Result<OrvantaModel::AlbumNodePtr> getAlbumAndWait(const std::string&) override {
    // The blocking fetches always fail, so a node that reaches a test can only have come from the
    // creation answer.
    return OrvantaPlatform::makeError("Test", 1);
  }
  void getFolder(const std::string&, FolderCompletion) override {}
  OrvantaPlatform::Result<OrvantaModel::FolderNodePtr> getFolderAndWait(
      const std::string&) override {
    return OrvantaPlatform::makeError("Test", 1);
  }

 private:
  OrvantaPlatform::Result<OrvantaModel::NodePtr> answer_;
};

// Builds an album-creating operation around the given answer. The always-run conditions let
// start() proceed without regard to network or power state.
std::shared_ptr<OrvantaAPI::CreateNodeOperation> albumOperation(
    OrvantaPlatform::Result<OrvantaModel::NodePtr> answer) {
  return std::make_shared<OrvantaAPI::CreateNodeOperation>(
      "/api/v2/node/root", "Album", OrvantaModel::NodeType::album, nullptr, false, 5000,
      std::make_shared<OneShotStore>(std::move(answer)), "CreateNodeOperation",
      OrvantaNetworking::RunnableConditions::alwaysRun());
}

// Follows one provider from before the operation's start to after its success, then checks a
// failed operation.
TEST(UploadDestinationProvider, CreateNodeOperationNamesItsNodeOnceSucceeded) {
  // A destination is its own provider, so code that takes providers accepts a fixed destination
  // and a pending one alike.
  EXPECT_EQ(UploadDestination::image("/i").uploadDestination()->uri(), "/i");

  auto album = std::make_shared<const OrvantaModel::BasicNode>(
      std::nullopt, OrvantaModel::NodeSecurityType::none, false, "Album", "id",
      OrvantaModel::NodeType::album, std::nullopt, OrvantaModel::NodeSecurityType::none, "Album",
      "https://web/Album", "/api/v2/node/album1");
  auto succeeding = albumOperation(OrvantaModel::NodePtr(album));
  // Made before the operation starts and asked twice. It must look at the operation at each call:
  // a result captured here would stay empty.
  auto provider = makeUploadDestinationProvider(succeeding);
  EXPECT_FALSE(provider->uploadDestination()) << "no result yet";
  succeeding->start();
  auto destination = provider->uploadDestination();
  ASSERT_TRUE(destination);
  // The operation creates an album, yet the destination is of kind node and uses the node URI
  // given as the last constructor argument above, so the upload would carry the node header.
  EXPECT_EQ(destination->kind(), UploadDestination::Kind::node);
  EXPECT_EQ(destination->uri(), "/api/v2/node/album1");

  auto failing = albumOperation(OrvantaPlatform::makeError("Test", 7));
  failing->start();
  // Establishes that the operation is over, so the empty destination below comes from the failure
  // and not from an operation still running. Finished alone does not mean there is a destination.
  ASSERT_TRUE(failing->isFinished());
  EXPECT_FALSE(makeUploadDestinationProvider(failing)->uploadDestination());
}

}  // namespace
