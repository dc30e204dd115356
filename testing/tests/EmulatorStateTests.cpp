/*
 * Runs emulators on a temporary state directory and checks what they leave there: which changes a
 * later start brings back, which secrets stay out of the files, and how much one change adds to
 * the journal. Instances started one after another in a test share the fixture's options, and so
 * one directory and one consumer key pair. The restart test relies on block scopes to destroy each
 * of the first two emulators before the next opens the directory. Uploads and the analytics event
 * go in as client requests, the other changes as direct calls on the emulator.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "EmulatorFixture.h"
#include "orvanta/testing/TestSupport.h"

namespace OrvantaTesting {
namespace {

using namespace TestSupport;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uploads bytes into the user's "Bio" album with a fresh token.
std::string uploadBio(Emulator& emulator, const std::string& user, const std::string& name,
                      const std::string& bytes) {
  Client client(emulator);
  auto [key, secret] = emulator.issueAccessToken(user);
  const std::string url = emulator.uploadBaseURL() + "/" + name;
  // The image bytes are not form data, so the signer gets an empty form body and the signature
  // does not cover them. The nonce comes from the file name ("N-a.jpg"), so uploads under
  // different names never repeat one.
  Headers headers = {
      {"X-Orva-FileName", name},
      {"X-Orva-Version", "v2"},
      {"X-Orva-SystemAlbumType", "Bio"},
      {"Authorization",
       authorization("PUT", url, "", "", {emulator.consumerKey(), emulator.consumerSecret()},
                     {key, secret}, {"N-" + name})}};
  return text(client.send("PUT", url, headers, bytes).json(), {"stat"});
}

class EmulatorStateTest : public ::testing::Test {
 protected:
  EmulatorOptions options() const {
    EmulatorOptions o;
    o.stateDir = dir_.path().string();
    o.consumerKey = "KeyKeyKeyKeyKeyKeyKeyKeyKeyKey12";
    o.consumerSecret = "SecretSecretSecretSecretSecretSecretSecretSecretSecretSecret1234";
    return o;
  }
  fs::path journal() const { return dir_ / "journal.jsonl"; }

  // A fixture member, so it is destroyed after the test body and outlives the emulators declared
  // there.
  TempDir dir_;
};

// Every kind of change survives one restart and the next, each start folding
// the journal into the snapshot; what was never meant to be written is not.
TEST_F(EmulatorStateTest, ChangesSurviveRestartsWithoutSecrets) {
  // The length is needed: without it the string would end at the leading NUL and be empty. Three
  // control bytes and the seven of "payload" make 10.
  const std::string bytes = std::string("\0\1\2payload", 10);
  std::string tokenSecret;
  {
    Emulator first(options());
    ASSERT_TRUE(first.ok()) << first.startError();
    first.addUser("alice", "pw-alice-1", std::string("135790"));
    first.addUser("bob", "pw-bob-2");
    ASSERT_FALSE(first.addNode("alice", "Album", "Trip", "Trip").empty());
    ASSERT_TRUE(first.setAlbumImageCount("alice", "Trip", 7));
    first.setCartItemCount("alice", 3);
    first.setUserSuspended("bob", true);
    ASSERT_EQ(uploadBio(first, "alice", "a.jpg", bytes), "ok");
    // Issued only for its secret, which the end of the test looks for in the files.
    tokenSecret = first.issueAccessToken("alice").second;
    Client client(first);
    const std::string payload =
        R"({"schema":"iglu:com.snowplowanalytics.snowplow/payload_data/jsonschema/1-0-4",)"
        R"("data":[{"e":"se","p":"pc","tv":"t-1","se_ca":"Login","se_ac":"Start"}]})";
    ASSERT_EQ(client
                  .send("POST", first.collectorBaseURL() + "/com.snowplowanalytics.snowplow/tp2",
                        {{"Content-Type", "application/json"}}, payload)
                  .status,
              200);
  }
  // Holds after either restart. Later runs may add uploads, so the counts are lower bounds and
  // only the first entry is compared, which also fixes the order: alice and the first upload stay
  // at index 0.
  auto expectFirstRun = [&](Emulator& e) {
    EXPECT_TRUE(e.hasUser("alice"));
    EXPECT_EQ(e.albumImageCount("alice", "Trip"), 7);
    const Value state = e.state();
    const auto& users = *at(state, {"users"}).asArray();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(at(users[0], {"cartItemCount"}).asInteger(), 3);
    EXPECT_EQ(at(users[1], {"suspended"}).asBool(), true);
    ASSERT_GE(e.uploads().size(), 1u);
    EXPECT_EQ(e.uploads()[0].bytes, bytes);
    ASSERT_GE(e.analyticsEvents().size(), 1u);
    EXPECT_EQ(text(e.analyticsEvents()[0], {"se_ca"}), "Login");
  };
  {
    Emulator second(options());
    ASSERT_TRUE(second.ok()) << second.startError();
    expectFirstRun(second);
    // Users come back without a password, tokens not at all.
    EXPECT_EQ(uploadBio(second, "alice", "b.jpg", "second"), "ok");
    ASSERT_FALSE(second.addNode("alice", "Folder", "Later", "Later").empty());
  }
  // A line cut short by a crash is skipped.
  std::ofstream(journal(), std::ios::app) << R"({"node":{"id":"cut)";
  Emulator third(options());
  ASSERT_TRUE(third.ok()) << third.startError();
  expectFirstRun(third);
  EXPECT_EQ(third.uploads().size(), 2u);
  EXPECT_EQ(third.nodesOf("alice").size(), 3u);  // the root, Trip and Later

  // Searched after all three starts, so both the folded snapshot and the journal are covered.
  for (const auto& file : {dir_ / "state.json", journal()}) {
    const std::string content = readAll(file);
    for (const std::string& secret :
         {std::string("pw-alice-1"), std::string("pw-bob-2"), std::string("135790"), tokenSecret}) {
      EXPECT_EQ(content.find(secret), std::string::npos) << file << " holds " << secret;
    }
  }
}

// A change appends the same few bytes whether the service holds little or a
// lot: nothing rewrites the whole state.
TEST_F(EmulatorStateTest, AChangeCostsTheSameWhateverTheStateHolds) {
  Emulator emulator(options());
  ASSERT_TRUE(emulator.ok()) << emulator.startError();
  emulator.addUser("alice", "pw1");
  // Sets the same value each time, so the change itself has a constant size and a difference can
  // only come from what else is written. The sizes are unsigned: a journal that shrank would give
  // a huge number and fail the checks below.
  auto growthOfOneChange = [&] {
    auto before = fs::file_size(journal());
    emulator.setCartItemCount("alice", 1);
    return fs::file_size(journal()) - before;
  };
  const auto small = growthOfOneChange();
  for (int i = 0; i < 300; ++i) {
    ASSERT_FALSE(emulator.addNode("alice", "Album", "A", "A" + std::to_string(i)).empty());
  }
  EXPECT_EQ(growthOfOneChange(), small);
  EXPECT_LT(small, 300u);
  // Three hundred albums in under 2048 bytes would leave less than seven bytes each, so this fails
  // if the albums reach the snapshot.
  EXPECT_LT(fs::file_size(dir_ / "state.json"), 2048u);  // written at the start only
}

}  // namespace
}  // namespace OrvantaTesting
