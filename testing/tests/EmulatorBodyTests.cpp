/*
 * Runs real emulators to check large uploads and an artificial delay, and checks command line
 * options without a server. The upload test sends bodies on both sides of the streaming threshold
 * and of the size limit, then starts a second emulator on the same state folder to see what was
 * kept. That shared folder is the link between the two, and the first is stopped before the second
 * starts. The latency test relies on the times the client measures.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "EmulatorFixture.h"
#include "orvanta/testing/EmulatorCommandLine.h"
#include "orvanta/testing/TestSupport.h"

namespace OrvantaTesting {
namespace {

using namespace TestSupport;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

// Makes bytes that depend on their position, so a shifted or misplaced block is noticed. i * 131
// runs through 256 different values before repeating, and i / 4096 moves the sequence on by one
// every 4096 bytes: byte 0 is 0, byte 1 is 131 and byte 4096 is 1. The whole pattern repeats after
// 1 MiB.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return bytes;
}

// Bodies above 8 MiB are streamed to a file and stored from it, whole and
// byte for byte, whether sent with a length or in chunks; the limit is an
// option, and the folder keeps no leftovers.
class LargeBodyTest : public EmulatorFixture {
 protected:
  // options() is static because it runs before the base class exists; the test also calls it to
  // start the second emulator with equal settings.
  LargeBodyTest() : EmulatorFixture(options()) {}
  static EmulatorOptions options() {
    EmulatorOptions o;
    // Lies above the 8 MiB threshold, so a streamed body can be accepted as well as refused.
    o.maxBodySize = 12 * kMiB;
    o.stateDir = folder().string();
    return o;
  }
  // The local static is created on first use and lasts until the process ends, so both emulators
  // see one folder and it outlives them.
  static const fs::path& folder() {
    static TempDir dir;
    return dir.path();
  }
  // rfind with position 0 can match only at the start, so body-1 counts and my-body-1 does not.
  // The scan does not enter subfolders such as uploads.
  static std::size_t leftovers() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder())) {
      if (entry.path().filename().string().rfind("body-", 0) == 0) ++n;
    }
    return n;
  }
};

TEST_F(LargeBodyTest, StreamedToDiskAndStoredWhole) {
  std::string nodeUri = emulator.addNode("alice", "Album", "Big", "Big");
  ASSERT_FALSE(nodeUri.empty());
  // The sizes sit around two bounds: 9 MiB is past the streaming threshold, exactly 12 MiB is
  // still accepted, and one byte more gets 413. A chunked body announces no length, so its excess
  // shows only as bytes arrive.
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    int status;
  } cases[] = {
      {"small.jpg", 64 * 1024, false, 200},     {"large.jpg", 9 * kMiB, false, 200},
      {"chunked.jpg", 9 * kMiB + 5, true, 200}, {"limit.jpg", 12 * kMiB, false, 200},
      {"over.jpg", 12 * kMiB + 1, false, 413},  {"over-chunked.jpg", 13 * kMiB, true, 413},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = pattern(c.size);
    Headers headers = uploadHeaders(c.name, "X-Orva-NodeUri", nodeUri);
    if (c.chunked) headers.emplace_back("Transfer-Encoding", "chunked");
    Reply reply =
        call("PUT", emulator.uploadBaseURL() + "/" + c.name, "", aliceToken(), headers, bytes);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Refused cases leave `stored` at 4, and the count after the restart would reveal a body kept
    // by mistake.
    if (c.status != 200) continue;
    ASSERT_EQ(text(reply.json(), {"stat"}), "ok") << reply.body;
    auto files = emulator.uploads();
    ASSERT_EQ(files.size(), ++stored);
    EXPECT_EQ(files.back().size, c.size);
    EXPECT_EQ(files.back().md5, md5Of(bytes));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
    EXPECT_TRUE(files.back().bytes == bytes);
    EXPECT_EQ(emulator.requests().back().bodySize, c.size);
    // A large one keeps the file it was streamed to; small ones go to uploads.bin.
    const fs::path file = folder() / "uploads" / files.back().imageUri.substr(14, 7);
    EXPECT_EQ(fs::exists(file), c.size > 8 * kMiB);
    if (fs::exists(file)) {
      EXPECT_EQ(fs::file_size(file), c.size);
    }
  }
  // A refused body goes as its connection ends.
  EXPECT_TRUE(eventually([] { return leftovers() == 0; }));

  // Back after a restart, the large ones from their files.
  emulator.stop();
  Emulator again(options());
  ASSERT_TRUE(again.ok()) << again.startError();
  auto files = again.uploads();
  ASSERT_EQ(files.size(), stored);
  // Order survives the restart: entry 0 is small.jpg and entry 1 is large.jpg.
  EXPECT_EQ(files[0].bytes, pattern(64 * 1024));
  EXPECT_EQ(files[1].md5, md5Of(pattern(9 * kMiB)));
  EXPECT_TRUE(files[1].bytes == pattern(9 * kMiB));
}

TEST(EmulatorOptions, RefuseBodiesAbove512MiBUnlessToldOtherwise) {
  EXPECT_EQ(EmulatorOptions{}.maxBodySize, 512 * kMiB);
}

class LatencyTest : public EmulatorFixture {
 protected:
  LatencyTest() : EmulatorFixture(withLatency()) {}
  static EmulatorOptions withLatency() {
    EmulatorOptions o;
    o.latency = std::chrono::milliseconds(150);
    return o;
  }
};

TEST_F(LatencyTest, EveryAnswerComesTheLatencyLater) {
  const std::string key = "?APIKey=" + emulator.consumerKey();
  // An unknown path is among the addresses, so error answers must be delayed too. Only a lower
  // bound is checked, since a busy machine can make an answer later but not earlier.
  for (const std::string& url :
       {emulator.apiBaseURL() + "/api/v2/user/alice" + key, emulator.apiBaseURL() + "/nothing",
        emulator.collectorBaseURL() + "/i?e=se&p=pc&tv=t", emulator.uploadBaseURL() + "/a.jpg"}) {
    SCOPED_TRACE(url);
    Reply reply = client.send("GET", url);
    EXPECT_NE(reply.status, 0);
    EXPECT_GE(reply.seconds, 0.15);
  }
}

TEST(EmulatorCommandLine, ReadsTheSharedOptions) {
  // Suffixes count in powers of two: 3G is 3221225472 bytes, more than 32 bits can hold. Invalid
  // covers bad values and a missing one, as with --port alone, while NotMine marks an option this
  // parser does not know.
  struct Case {
    std::vector<std::string> args;
    EmulatorCommandLine::Outcome outcome;
    std::function<bool(const EmulatorCommandLine&)> check;
  } cases[] = {
      {{"--latency", "20"},
       EmulatorCommandLine::Outcome::Taken,
       [](const auto& c) { return c.options.latency == std::chrono::milliseconds(20); }},
      {{"--max-body-size", "3G"},
       EmulatorCommandLine::Outcome::Taken,
       [](const auto& c) { return c.options.maxBodySize == 3ull << 30; }},
      {{"--max-body-size", "1048577"},
       EmulatorCommandLine::Outcome::Taken,
       [](const auto& c) { return c.options.maxBodySize == 1048577u; }},
      {{"--user", "bob:pw:123456"},
       EmulatorCommandLine::Outcome::Taken,
       [](const auto& c) {
         return c.users.size() == 1 && c.users[0].name == "bob" && c.users[0].code == "123456";
       }},
      {{"--state", "/tmp/x"},
       EmulatorCommandLine::Outcome::Taken,
       [](const auto& c) { return c.options.stateDir == "/tmp/x"; }},
      {{"--faults", "f.json"},
       EmulatorCommandLine::Outcome::Taken,
       [](const auto& c) { return c.faultsPath == "f.json"; }},
      {{"--latency", "-1"}, EmulatorCommandLine::Outcome::Invalid, nullptr},
      {{"--latency", "60001"}, EmulatorCommandLine::Outcome::Invalid, nullptr},
      {{"--max-body-size", "12T"}, EmulatorCommandLine::Outcome::Invalid, nullptr},
      {{"--max-body-size", "0"}, EmulatorCommandLine::Outcome::Invalid, nullptr},
      {{"--port", "65536"}, EmulatorCommandLine::Outcome::Invalid, nullptr},
      {{"--user", "bob"}, EmulatorCommandLine::Outcome::Invalid, nullptr},
      {{"--port"}, EmulatorCommandLine::Outcome::Invalid, nullptr},
      {{"--requests", "r.tsv"}, EmulatorCommandLine::Outcome::NotMine, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // take works on main's argument form, so argv points into the case's own strings, which must
    // not move meanwhile. The program name fills index 0, hence i starts at 1.
    std::vector<char*> argv{const_cast<char*>("emulator")};
    for (auto& a : c.args) argv.push_back(a.data());
    EmulatorCommandLine commandLine;
    std::string error;
    int i = 1;
    EXPECT_EQ(commandLine.take(static_cast<int>(argv.size()), argv.data(), i, error), c.outcome)
        << error;
    // Cases with a null check are judged by outcome alone; calling an empty std::function would
    // throw.
    if (c.check) {
      EXPECT_TRUE(c.check(commandLine));
    }
  }
}

}  // namespace
}  // namespace OrvantaTesting
