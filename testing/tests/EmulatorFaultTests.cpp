/*
 * Injects faults into a running emulator and checks what the client sees, then parses fault lists
 * from JSON text. A fault is tied to a path and, if wanted, to a method, a host and a number of
 * uses. Most emulator tests therefore pair a request that meets the fault with one that shows
 * normal service, once the uses run out or the faults are cleared. Faults do not carry over
 * between tests, because each test gets its own emulator.
 */
#include <gtest/gtest.h>

#include "EmulatorFixture.h"
#include "orvanta/testing/FaultFile.h"

namespace OrvantaTesting {
namespace {

using namespace TestSupport;
using Kind = Fault::Kind;

class FaultTest : public EmulatorFixture {
 protected:
  // Sends the API key without a signature; with no fault in the way the answer is a 200.
  Reply readUser() {
    return client.send(
        "GET", emulator.apiBaseURL() + "/api/v2/user/alice?APIKey=" + emulator.consumerKey());
  }
};

TEST_F(FaultTest, EachKindTriggersOnceOnItsPath) {
  // Fields left out show the defaults: a Status fault without a body answers JSON whose Code is
  // the status, and a Redirect without a status is sent as 302. A Drop appears as
  // CURLE_PARTIAL_FILE, libcurl's code for a body that ended before its announced length.
  struct Case {
    const char* what;
    Fault fault;
    std::function<void(const Reply&)> check;
  } cases[] = {
      {"status", Fault{.kind = Kind::Status, .status = 503, .body = R"({"Code":503})"},
       [](const Reply& r) {
         EXPECT_EQ(r.status, 503);
         EXPECT_EQ(r.body, R"({"Code":503})");
       }},
      {"default status body", Fault{.kind = Kind::Status, .status = 500},
       [](const Reply& r) {
         EXPECT_EQ(r.status, 500);
         EXPECT_EQ(at(r.json(), {"Code"}).asInteger(), 500);
       }},
      {"malformed JSON", Fault{.kind = Kind::MalformedJSON},
       [](const Reply& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_FALSE(OrvantaPlatform::Value::fromJSON(r.body));
       }},
      {"redirect", Fault{.kind = Kind::Redirect, .location = "https://www.orvanta.com/moved"},
       [](const Reply& r) {
         EXPECT_EQ(r.status, 302);
         EXPECT_EQ(r.header("Location"), "https://www.orvanta.com/moved");
       }},
      {"delay", Fault{.kind = Kind::Delay, .delay = std::chrono::milliseconds(300)},
       [](const Reply& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_GE(r.seconds, 0.3);
       }},
      {"trickle",
       Fault{.kind = Kind::Trickle, .delay = std::chrono::milliseconds(20), .chunkSize = 256},
       [](const Reply& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(text(r.json(), {"Response", "User", "NickName"}), "alice");
         // Two waits of 20 ms make 0.04 s, so the answer must be long enough to need several
         // pieces of 256 bytes.
         EXPECT_GE(r.seconds, 0.04);
       }},
      {"drop", Fault{.kind = Kind::Drop},
       [](const Reply& r) { EXPECT_EQ(r.code, CURLE_PARTIAL_FILE); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fault fault = c.fault;
    // The first read spends the fault and the second must be normal, so nothing is left to disturb
    // the next case on the same path.
    fault.times = 1;
    emulator.injectFault("/api/v2/user/", fault);
    c.check(readUser());
    Reply after = readUser();
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(text(after.json(), {"Response", "User", "NickName"}), "alice");
  }
}

TEST_F(FaultTest, MatchingByExactPathMethodAndHost) {
  // None of these three may touch a GET of /api/v2/user/alice on the API host: the first needs the
  // path to end at user, the second a POST, the third the upload host. Their statuses differ, so a
  // wrong match tells which one fired.
  emulator.injectFault("/api/v2/user",
                       Fault{.kind = Kind::Status, .status = 500, .exactPath = true});
  emulator.injectFault("/api/v2/user/",
                       Fault{.kind = Kind::Status, .status = 501, .method = "POST"});
  emulator.injectFault("/",
                       Fault{.kind = Kind::Status, .status = 502, .host = "upload.orvanta.com"});
  EXPECT_EQ(readUser().status, 200);
  emulator.injectFault("/api/v2/user/alice", Fault{.kind = Kind::Status, .status = 503});
  EXPECT_EQ(readUser().status, 503);
  EXPECT_EQ(readUser().status, 503);  // until cleared
  emulator.clearFaults();
  EXPECT_EQ(readUser().status, 200);
}

TEST_F(FaultTest, ReplacingFaultsHaveNoEffectWhileDroppedRequestsStoreNothing) {
  emulator.injectFault("/api/v2/node/", Fault{.kind = Kind::Status, .status = 500, .times = 1});
  EXPECT_EQ(createAlbum("A", "A").status, 500);
  // The one node is the root that createAlbum posts to; the failed request must not have added an
  // album.
  EXPECT_EQ(emulator.nodesOf("alice").size(), 1u);

  // The same names work now because the single use of the fault is spent.
  Reply album = createAlbum("A", "A");
  std::string nodeUri = text(album.json(), {"Response", "Node", "Uri"});
  // "/" matches as a prefix of every path, so the host is what limits this fault to uploads.
  emulator.injectFault("/",
                       Fault{.kind = Kind::DropRequest, .host = "upload.orvanta.com", .times = 1});
  Reply dropped = upload("a.jpg", nodeUri, std::string(200000, 'x'));
  EXPECT_NE(dropped.code, CURLE_OK);
  EXPECT_TRUE(emulator.uploads().empty());
  // The dropped request is still recorded, with status 0 because no answer was sent.
  EXPECT_EQ(emulator.requests().back().status, 0);
  // A repeat succeeds, so the drop left neither the fault nor a broken album behind.
  EXPECT_EQ(text(upload("a.jpg", nodeUri, "x").json(), {"stat"}), "ok");
}

class BoundedWaitTest : public EmulatorFixture {
 protected:
  BoundedWaitTest() : EmulatorFixture(options()) {}
  static EmulatorOptions options() {
    EmulatorOptions o;
    // Caps the waiting a fault may cause, so one written in minutes cannot hold up the tests that
    // long.
    o.maxWait = std::chrono::milliseconds(200);
    return o;
  }
};

TEST_F(BoundedWaitTest, DelaysAndTricklesAreCapped) {
  emulator.injectFault("/api/v2/user/",
                       Fault{.kind = Kind::Delay, .delay = std::chrono::minutes(5)});
  Reply delayed = client.send(
      "GET", emulator.apiBaseURL() + "/api/v2/user/alice?APIKey=" + emulator.consumerKey());
  EXPECT_EQ(delayed.status, 200);
  // Three seconds leaves wide room above the 200 ms cap and is still far below the five minutes
  // asked for.
  EXPECT_LT(delayed.seconds, 3.0);
  // Otherwise the delay fault would stay in place on the path the trickle fault uses next.
  emulator.clearFaults();
  // Capping each wait separately would not be enough: at one byte per piece, 100 bytes with 200 ms
  // each would take 20 seconds. The cap has to hold for the answer as a whole.
  emulator.injectFault(
      "/api/v2/user/",
      Fault{.kind = Kind::Trickle, .delay = std::chrono::minutes(1), .chunkSize = 1});
  Reply trickled = client.send(
      "GET", emulator.apiBaseURL() + "/api/v2/user/alice?APIKey=" + emulator.consumerKey());
  EXPECT_EQ(trickled.status, 200);
  EXPECT_LT(trickled.seconds, 3.0);
}

}  // namespace
}  // namespace OrvantaTesting

namespace OrvantaTesting {
namespace {

TEST(FaultFile, ReadsEveryFieldAndNamesWhatIsWrong) {
  std::vector<std::pair<std::string, Fault>> faults;
  std::string error;
  ASSERT_TRUE(parseFaults(
      R"([{"path": "/", "kind": "Trickle", "delayMs": 20, "chunkSize": 8, "host": "upload.orvanta.com",
           "method": "PUT", "times": 2},
          {"path": "/api/v2!authuser", "exact": true, "kind": "Redirect", "status": 307,
           "location": "https://www.orvanta.com/"},
          {"path": "/x", "kind": "Status", "body": "{}", "dropAfter": 3}])",
      faults, error))
      << error;
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(faults[0].first, "/");
  EXPECT_EQ(faults[0].second.kind, Fault::Kind::Trickle);
  EXPECT_EQ(faults[0].second.delay, std::chrono::milliseconds(20));
  EXPECT_EQ(faults[0].second.chunkSize, 8u);
  EXPECT_EQ(faults[0].second.host, "upload.orvanta.com");
  EXPECT_EQ(faults[0].second.method, "PUT");
  EXPECT_EQ(faults[0].second.times, 2);
  EXPECT_TRUE(faults[1].second.exactPath);
  EXPECT_EQ(faults[1].second.status, 307);
  EXPECT_EQ(faults[1].second.location, "https://www.orvanta.com/");
  EXPECT_EQ(faults[2].second.body, "{}");
  EXPECT_EQ(faults[2].second.dropAfter, 3u);
  // The third entry gives no "times", and the default is -1; an explicit 0 is refused below.
  EXPECT_EQ(faults[2].second.times, -1);

  // Each expected error is only a part of the message, which may say more. Entries count from 0,
  // so "fault 1" in the last case is the second one. Its field "delay" is refused instead of
  // ignored, so a misspelt "delayMs" cannot go unnoticed.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{}", "not a JSON list"},
      {"[3]", "fault 0: not an object"},
      {R"([{"kind": "Status"}])", "\"path\" (text) is required"},
      {R"([{"path": "/", "kind": "Slow"}])", "\"kind\" must be one of"},
      {R"([{"path": "/", "kind": "Status", "status": 99}])", "\"status\" must be an integer"},
      {R"([{"path": "/", "kind": "Delay", "delayMs": -1}])", "\"delayMs\" must be an integer"},
      {R"([{"path": "/", "kind": "Status", "times": 0}])", "\"times\" must be -1"},
      {R"([{"path": "/", "kind": "Status", "exact": "yes"}])", "\"exact\" must be true or false"},
      {R"([{"path": "/", "kind": "Status", "method": 1}])", "\"method\" must be text"},
      {R"([{"path": "/", "kind": "Status"}, {"path": "/", "kind": "Status", "delay": 5}])",
       "fault 1: unknown field \"delay\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::pair<std::string, Fault>> none;
    // Starts empty for each case, so an earlier message cannot satisfy the search.
    std::string problem;
    EXPECT_FALSE(parseFaults(c.text, none, problem));
    EXPECT_NE(problem.find(c.error), std::string::npos) << problem;
  }
}

}  // namespace
}  // namespace OrvantaTesting
