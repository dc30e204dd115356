/*
 * Plays the part of a client against the emulated service and checks signatures, login, albums,
 * uploads, the analytics collector, stored state and environment variables. Most tests send
 * requests through EmulatorFixture and compare the answer with what the emulator reports directly,
 * so that an answer and the state behind it must agree. The last two tests build their own
 * emulators, because they are about what happens when one ends and another starts. They also clean
 * up after themselves, as folders and environment variables outlive an emulator.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "EmulatorFixture.h"

namespace OrvantaTesting {
namespace {

using namespace TestSupport;
using OrvantaPlatform::Array;
using OrvantaPlatform::Map;

// Adds nothing to the fixture: these tests run with the default options.
class ServiceTest : public EmulatorFixture {};

TEST_F(ServiceTest, SignedRequestPassesWhileTamperingAndReplayFail) {
  const std::string url = emulator.apiBaseURL() + "/api/v2!authuser";
  const std::string query = "_expandmethod=inline";
  // Built by hand instead of through call(), because the very same headers, nonce included, have
  // to be sent twice.
  Headers headers = {{"Accept", "application/json"},
                     {"Authorization", authorization("GET", url, query, "", consumer(),
                                                     aliceToken(), {nextNonce()})}};
  Reply ok = client.send("GET", url + "?" + query, headers);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(text(ok.json(), {"Response", "User", "NickName"}), "alice");
  EXPECT_EQ(text(ok.json(), {"Response", "User", "Uris", "Node", "Uri"}),
            emulator.rootNodeUri("alice"));

  // The signature is still right, so only the used nonce can cause this refusal.
  Reply replay = client.send("GET", url + "?" + query, headers);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(text(replay.json(), {"Problem"}), "nonce_used");

  // A reference into headers, so the changes below reach the next request.
  std::string& auth = headers[1].second;
  // Signed anew with a fresh nonce, so that the refusal comes from the damaged signature and not
  // from the replay check.
  auth = authorization("GET", url, query, "", consumer(), aliceToken(), {nextNonce()});
  // 17 is the length of oauth_signature=" with its quote, so pos is the first character of the
  // signature.
  std::size_t pos = auth.find("oauth_signature=\"") + 17;
  // Changes the character whatever it was: A becomes B, anything else becomes A.
  auth[pos] = auth[pos] == 'A' ? 'B' : 'A';
  Reply tampered = client.send("GET", url + "?" + query, headers);
  EXPECT_EQ(tampered.status, 401);
  EXPECT_EQ(at(tampered.json(), {"Code"}).asInteger(), 401);
  EXPECT_EQ(text(tampered.json(), {"Problem"}), "signature_invalid");

  // The API key alone opens public reads only.
  const std::string key = "?APIKey=" + emulator.consumerKey();
  EXPECT_EQ(client.send("GET", emulator.apiBaseURL() + "/api/v2/user/alice" + key).status, 200);
  // This path asks who is signed in, which a key without a token cannot answer.
  EXPECT_EQ(client.send("GET", url + key).status, 401);
  EXPECT_EQ(client.send("GET", emulator.apiBaseURL() + "/api/v2/user/alice").status, 401);
}

TEST_F(ServiceTest, PasswordLoginWithAndWithoutOneTimeCode) {
  emulator.addUser("bob", "pw2", std::string("123456"));
  // A null detail means the answer must carry none; text() gives "" for the missing key.
  struct Case {
    const char* user;
    const char* password;
    std::optional<std::string> code;
    const char* problem;  // nullptr: signs in
    const char* detail;
  } cases[] = {
      {"alice", "pw1", std::nullopt, nullptr, nullptr},
      {"bob", "pw2", std::string("123456"), nullptr, nullptr},
      {"bob", "pw2", std::nullopt, "need_otp", nullptr},
      {"bob", "pw2", std::string("000000"), "invalid_otp", nullptr},
      {"alice", "wrong", std::nullopt, "invalid", "invalid_password"},
      {"carol", "pw1", std::nullopt, "invalid", "invalid_user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    LoginResult result = login(c.user, c.password, c.code);
    if (c.problem) {
      // A refusal at the password step must not leave a token behind.
      EXPECT_FALSE(result.token);
      EXPECT_EQ(text(result.authorize.json(), {"problem"}), c.problem);
      EXPECT_EQ(text(result.authorize.json(), {"problem_detail"}), c.detail ? c.detail : "");
      continue;
    }
    ASSERT_TRUE(result.token) << result.authorize.body;
    // Values are form-encoded: nothing outside the unreserved set goes raw.
    for (auto& [k, v] : rawPairs(result.rawAccessAnswer)) EXPECT_EQ(rfc3986(unescape(v)), v) << k;
    const std::string url = emulator.apiBaseURL() + "/api/v2!authuser";
    // Shows that the token works and belongs to the right user, not merely that one was issued.
    Reply me = call("GET", url, "", *result.token);
    EXPECT_EQ(text(me.json(), {"Response", "User", "NickName"}), c.user);
  }
}

// Creates an album, repeats the identical request, and expects a conflict that points to the album
// already there. A client can then go on with the existing node instead of making a second one.
TEST_F(ServiceTest, AlbumIsCreatedOnceThenConflictsWithTheExistingNode) {
  Reply created = createAlbum("Published from Ambrel", "Published-from-Ambrel");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(at(created.json(), {"Code"}).asInteger(), 201);
  std::string nodeId = text(created.json(), {"Response", "Node", "NodeID"});
  ASSERT_FALSE(nodeId.empty());
  EXPECT_EQ(text(created.json(), {"Response", "Node", "Privacy"}), "Private");

  Reply again = createAlbum("Published from Ambrel", "Published-from-Ambrel");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(at(again.json(), {"Code"}).asInteger(), 409);
  // Held in a variable because conflicts points into it.
  const Value againJSON = again.json();
  const Value* conflicts = againJSON.get("Conflicts");
  ASSERT_TRUE(conflicts);
  // Conflicts are keyed by the path the request was posted to, with the node already there beneath
  // it.
  std::string path = emulator.rootNodeUri("alice") + "!children";
  EXPECT_EQ(text(*conflicts, {path.c_str(), "Node", "NodeID"}), nodeId) << again.body;
  // The root and one album: the refused request added nothing.
  EXPECT_EQ(emulator.nodesOf("alice").size(), 2u);

  // The album fetch with its inline expansion carries the image count.
  std::string config = rfc3986(R"({"filteruri":["Album"],"expand":{"Album":{}}})");
  // The configuration asks for the Album link alone and for its target to be expanded in place,
  // which saves a second request for the image count.
  Reply node = getSigned("/api/v2/node/" + nodeId, "_expandmethod=inline&_config=" + config);
  ASSERT_EQ(node.status, 200) << node.body;
  const Value nodeJSON = node.json();
  const Value& uris = at(nodeJSON, {"Response", "Node", "Uris"});
  ASSERT_TRUE(uris.isMap()) << node.body;
  // The filter has removed the other links a node carries.
  EXPECT_EQ(uris.asMap()->size(), 1u);
  // The first Album is the link, the second the object expanded inside it.
  EXPECT_EQ(at(uris, {"Album", "Album", "ImageCount"}).asInteger(), 0);

  // Only the URL name differs from the first request, so it is what the 400 is about.
  Reply badName = createAlbum("Published from Ambrel", "published from ambrel");
  EXPECT_EQ(badName.status, 400);
  EXPECT_TRUE(at(badName.json(), {"Options", "Parameters", "POST"}).isArray());
}

TEST_F(ServiceTest, UploadLandsByteIdenticalWithItsMD5) {
  Reply album = createAlbum("Published from Ambrel", "Published-from-Ambrel");
  std::string nodeUri = text(album.json(), {"Response", "Node", "Uri"});
  std::string bytes;
  // 7 is odd, so i * 7 runs through all 256 byte values, zero and line breaks included. Any
  // handling of the file as text would show.
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>((i * 7) & 0xFF));

  // The space in the name tests the encoding in the path while the header keeps the name as it is.
  Reply reply = upload("my photo.jpg", nodeUri, bytes);
  ASSERT_EQ(text(reply.json(), {"stat"}), "ok") << reply.body;
  auto files = emulator.uploads();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].bytes, bytes);
  EXPECT_EQ(files[0].md5, md5Of(bytes));
  EXPECT_EQ(files[0].fileName, "my photo.jpg");
  EXPECT_EQ(text(reply.json(), {"Image", "ImageUri"}), files[0].imageUri);
  EXPECT_EQ(text(reply.json(), {"Image", "AlbumImageUri"}), files[0].albumImageUri);
  EXPECT_EQ(emulator.albumImageCount("alice", "Published-from-Ambrel"), 1);

  // The request was recorded as sent: path encoded, headers in order.
  auto requests = emulator.requests();
  // The last request recorded is the upload, as nothing has been sent since.
  const RecordedRequest& put = requests.back();
  EXPECT_EQ(put.path, "/my%20photo.jpg");
  std::vector<std::string> order;
  for (auto& [name, value] : put.headers) {
    // Other headers are skipped, so only the relative order of these is compared.
    if (name.rfind("X-Orva-", 0) == 0 || name == "Authorization") order.push_back(name);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"X-Orva-FileName", "X-Orva-Version", "X-Orva-ResponseType",
                                      "X-Orva-Uploader", "X-Orva-NodeUri", "Authorization"}));

  // The duplicate check finds the file by its MD5 within the root node.
  std::string check =
      Value(Map{{"Metadata", Map{{"f1", Map{{"MD5", md5Of(bytes)}, {"FileName", "x.jpg"}}}}},
                {"ExcludeNoMatches", false},
                {"SearchScopeURI", emulator.rootNodeUri("alice")}})
          .toJSON();
  // "f1" is a label chosen by the caller, and the matches come back under it. The file name
  // differs from the uploaded one, so the match can only come from the MD5.
  Reply dup = call("POST", emulator.apiBaseURL() + "/api/v2/user/alice!imagesignature",
                   "_verbosity=1", aliceToken(),
                   {{"Content-Type", "application/json"}, {"Accept", "application/json"}}, check);
  const Value dupJSON = dup.json();
  const Value& matches = at(dupJSON, {"Response", "ImageSignature", "Matches", "f1"});
  ASSERT_TRUE(matches.isArray()) << dup.body;
  EXPECT_EQ(text((*matches.asArray())[0], {"ImageURI"}), files[0].imageUri);
}

TEST_F(ServiceTest, UploadRefusalsCarryTheServiceCodes) {
  std::string nodeUri = emulator.addNode("alice", "Album", "Full", "Full");
  ASSERT_FALSE(nodeUri.empty());
  // The URL name differs from the existing one only in case and is refused, which addNode reports
  // with an empty string.
  EXPECT_TRUE(emulator.addNode("alice", "Album", "Full", "full").empty());
  const std::string url = emulator.uploadBaseURL() + "/a.jpg";
  // Each case breaks one thing about the upload; the refusal is read from stat and code in the
  // JSON answer.
  struct Case {
    const char* what;
    Headers headers;
    std::string body;
    bool full;
    int code;
  } cases[] = {
      {"no destination", uploadHeaders("a.jpg", "", ""), "x", false, 68},
      {"unknown node", uploadHeaders("a.jpg", "X-Orva-NodeUri", "/api/v2/node/nope"), "x", false,
       68},
      {"empty file", uploadHeaders("a.jpg", "X-Orva-NodeUri", nodeUri), "", false, 62},
      {"full album", uploadHeaders("a.jpg", "X-Orva-NodeUri", nodeUri), "x", true, 63},
  };
  for (auto& c : cases) {
    // Set for every case, so a full album does not carry over. Setting the count to 5000 fills the
    // album without uploading that many files.
    ASSERT_TRUE(emulator.setAlbumImageCount("alice", "Full", c.full ? 5000 : 0));
    Reply reply = call("PUT", url, "", aliceToken(), c.headers, c.body);
    EXPECT_EQ(text(reply.json(), {"stat"}), "fail") << c.what;
    EXPECT_EQ(at(reply.json(), {"code"}).asInteger(), c.code) << c.what;
  }
  // Without a signature the request is turned down with 401, unlike the refusals above, which are
  // told by their codes.
  Reply unsigned_ = client.send("PUT", url, uploadHeaders("a.jpg", "X-Orva-NodeUri", nodeUri), "x");
  EXPECT_EQ(unsigned_.status, 401);
  EXPECT_TRUE(emulator.uploads().empty());
}

// Eight threads with four uploads each make 32, counted in three ways: by the answers, by the
// album and by the stored files. A lost update in the emulator would make them differ.
TEST_F(ServiceTest, ConcurrentClientsAreServedTogether) {
  std::string nodeUri = emulator.addNode("alice", "Album", "Many", "Many");
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        std::string name = "f" + std::to_string(t) + "-" + std::to_string(i) + ".jpg";
        // The name doubles as the content, so no two files are alike.
        if (text(upload(name, nodeUri, name).json(), {"stat"}) == "ok") ++stored;
        // Mixes signed reads with the uploads; the answer itself is not checked.
        getSigned("/api/v2!authuser");
      }
    });
  }
  // The threads use locals by reference, so they must end before the counts are read and the test
  // returns.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stored.load(), 32);
  EXPECT_EQ(emulator.albumImageCount("alice", "Many"), 32);
  EXPECT_EQ(emulator.uploads().size(), 32u);
}

// Events arrive as a JSON payload by POST or as a query by GET, and both end up in one list in
// order of arrival.
TEST_F(ServiceTest, CollectorStoresTrackerEvents) {
  const std::string collector = emulator.collectorBaseURL();
  std::string payload =
      R"({"schema":"iglu:com.snowplowanalytics.snowplow/payload_data/jsonschema/1-0-4",)"
      R"("data":[{"e":"se","se_ca":"Login","se_ac":"Start","aid":"com.orvanta.AmbrelPlugin",)"
      R"("p":"pc","tv":"cpp-1.0"}]})";
  EXPECT_EQ(client
                .send("POST", collector + "/com.snowplowanalytics.snowplow/tp2",
                      {{"Content-Type", "application/json"}}, payload)
                .status,
            200);
  EXPECT_EQ(client.send("GET", collector + "/i?e=se&se_ca=Publish&se_va=3&p=pc&tv=cpp-1.0").status,
            200);
  auto events = emulator.analyticsEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(text(events[0], {"se_ca"}), "Login");
  // Not among the fields sent: the emulator adds it to tell how the event came in.
  EXPECT_EQ(text(events[0], {"_method"}), "POST");
  EXPECT_EQ(text(events[1], {"se_va"}), "3");

  emulator.setCollectorDown(true);
  // This event lacks fields the collector otherwise insists on, yet the answer is 503, so being
  // down is checked before the content.
  EXPECT_EQ(client.send("GET", collector + "/i?e=se").status, 503);
  EXPECT_EQ(emulator.analyticsEvents().size(), 2u);
}

// What the tracker protocol does not allow is refused with 400, naming the
// problem, and nothing of the payload is stored.
TEST_F(ServiceTest, CollectorRefusesPayloadsOutsideTheTrackerProtocol) {
  const std::string schema = "iglu:com.snowplowanalytics.snowplow/payload_data/jsonschema/1-0-4";
  const std::string good = R"({"e":"se","p":"pc","tv":"cpp-1.0","se_ca":"Login","se_ac":"Start"})";
  // Inserts the event text unparsed, so a case can add broken elements: good + ",3" gives a list
  // whose second element is a number.
  auto payload = [&](const std::string& events, const std::string& s) {
    return R"({"schema":")" + s + R"(","data":[)" + events + "]}";
  };
  // Each body breaks one rule, and the message must name it. Events are numbered from zero, so
  // "event 1" is the second.
  struct Case {
    std::string body;
    const char* problem;
  } cases[] = {
      {"not json", "not a JSON object"},
      {R"({"schema":")" + schema + R"("})", "without data"},
      {payload(good, "iglu:com.example/other/jsonschema/1-0-0"), "payload schema"},
      {R"({"schema":")" + schema + R"(","data":[)" + good + R"(],"extra":1})",
       "unknown payload field \"extra\""},
      {payload("", schema), "without events"},
      {payload(good + ",3", schema), "event 1 is not an object"},
      {payload(R"({"p":"pc","tv":"cpp-1.0"})", schema), "\"e\" is missing"},
      {payload(R"({"e":"se","tv":"cpp-1.0"})", schema), "\"p\" is missing"},
      {payload(R"({"e":"se","p":"pc"})", schema), "\"tv\" is missing"},
      {payload(R"({"e":"se","p":"pc","tv":"cpp-1.0","se_va":3})", schema),
       "\"se_va\" is not a string"},
      {payload(R"({"e":"se","p":"pc","tv":"cpp-1.0","color":"red"})", schema),
       "unknown field \"color\""},
  };
  const std::string tp2 = emulator.collectorBaseURL() + "/com.snowplowanalytics.snowplow/tp2";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply reply = client.send("POST", tp2, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find(c.problem), std::string::npos) << reply.body;
  }
  // The same rules hold for GET: this query has no tv.
  EXPECT_EQ(client.send("GET", emulator.collectorBaseURL() + "/i?e=se&p=pc").status, 400);
  EXPECT_TRUE(emulator.analyticsEvents().empty());
  // The good event used in the refused payloads passes under the right schema, so those refusals
  // came from what each case changed.
  EXPECT_EQ(client.send("POST", tp2, {{"Content-Type", "application/json"}}, payload(good, schema))
                .status,
            200);
  EXPECT_EQ(emulator.analyticsEvents().size(), 1u);
}

// The raw text of the state is searched for the password and the consumer secret, so neither may
// appear under any field name.
TEST_F(ServiceTest, StateIsInspectableWithoutSecrets) {
  ASSERT_EQ(createAlbum("Trip", "Trip").status, 201);
  Reply state = client.send("GET", emulator.apiBaseURL() + "/__emulator/state");
  ASSERT_EQ(state.status, 200);
  const Value stateJSON = state.json();
  ASSERT_TRUE(at(stateJSON, {"users"}).isArray()) << state.body;
  EXPECT_EQ(text((*at(stateJSON, {"users"}).asArray())[0], {"name"}), "alice");
  // The root node is not listed as an album.
  EXPECT_EQ(at(stateJSON, {"albums"}).asArray()->size(), 1u);
  EXPECT_EQ(state.body.find("pw1"), std::string::npos);
  EXPECT_EQ(state.body.find(emulator.consumerSecret()), std::string::npos);
}

// Fills a state folder with one emulator, lets it end, and expects a second one to know the user
// and the file without being told.
TEST(EmulatorState, SurvivesARestartWithAStateFolder) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/orvanta-emulator-test-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  EmulatorOptions options;
  options.stateDir = folder;
  // The length is given because the text begins with a zero byte, where a plain C string would
  // end: 3 bytes and the 7 of "payload" make 10.
  std::string bytes = std::string("\0\1\2payload", 10);
  {
    // Lives in its own block, so it is destroyed before the second emulator opens the folder.
    Emulator first(options);
    ASSERT_TRUE(first.ok()) << first.startError();
    first.addUser("alice", "pw1");
    Client client(first);
    auto [key, secret] = first.issueAccessToken("alice");
    const std::string url = first.uploadBaseURL() + "/a.jpg";
    // Signed by hand, as there is no fixture here. The destination is a system album, so no node
    // has to be created first.
    Headers headers = {
        {"X-Orva-FileName", "a.jpg"},
        {"X-Orva-Version", "v2"},
        {"X-Orva-SystemAlbumType", "Bio"},
        {"Authorization",
         authorization("PUT", url, "", "", {first.consumerKey(), first.consumerSecret()},
                       {key, secret}, {"N1"})}};
    ASSERT_EQ(text(client.send("PUT", url, headers, bytes).json(), {"stat"}), "ok");
  }
  Emulator second(options);
  ASSERT_TRUE(second.ok()) << second.startError();
  EXPECT_TRUE(second.hasUser("alice"));
  auto files = second.uploads();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].bytes, bytes);
  // Stopped before its folder is deleted, so that it is no longer working with those files.
  second.stop();
  std::filesystem::remove_all(folder);
}

TEST(EmulatorEnvironment, PutBackOnDestructionAndKeptAcrossAStop) {
  const char* kDomain = "ORVANTA_DOMAIN";
  const char* kCAFile = "ORVANTA_CA_FILE";
  // The environment belongs to the whole process, so the values found here are kept and put back
  // at the end for the tests that follow.
  std::optional<std::string> outerDomain, outerCAFile;
  if (const char* v = getenv(kDomain)) outerDomain = v;
  if (const char* v = getenv(kCAFile)) outerCAFile = v;
  // One variable starts with a value and the other unset, which covers both ways of putting back:
  // restoring the old text and removing the variable again.
  setenv(kDomain, "before.test", 1);
  unsetenv(kCAFile);
  {
    Emulator emulator;
    ASSERT_TRUE(emulator.ok()) << emulator.startError();
    emulator.applyEnvironment();
    emulator.applyEnvironment();  // the first call's saved values stay
    EXPECT_STREQ(getenv(kDomain), "orvanta.com");
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    EXPECT_EQ(std::string(getenv(kCAFile) ? getenv(kCAFile) : ""), emulator.caFile());
    emulator.stop();
    // Stopping leaves the variables in place; they are put back only when the emulator is
    // destroyed, as the checks after the block show.
    EXPECT_STREQ(getenv(kDomain), "orvanta.com");
  }
  EXPECT_STREQ(getenv(kDomain), "before.test");
  EXPECT_EQ(getenv(kCAFile), nullptr);

  // The same by an explicit call. The first restore uses up the saved values, so the second must
  // leave "changed.test" alone.
  Emulator again;
  ASSERT_TRUE(again.ok()) << again.startError();
  again.applyEnvironment();
  again.restoreEnvironment();
  setenv(kDomain, "changed.test", 1);
  again.restoreEnvironment();  // nothing left to put back
  EXPECT_STREQ(getenv(kDomain), "changed.test");
  EXPECT_EQ(getenv(kCAFile), nullptr);

  // An empty optional means the variable was not set before the test, so it is removed instead of
  // being set to an empty text.
  for (auto& [name, value] : {std::pair{kDomain, outerDomain}, std::pair{kCAFile, outerCAFile}}) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
}

}  // namespace
}  // namespace OrvantaTesting
