#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "EmulatorTestSupport.h"
#include "orvanta/testing/TestSupport.h"

namespace OrvantaTesting {
namespace {

using namespace TestSupport;

constexpr const char* kKey = "KeyKeyKeyKeyKeyKeyKeyKeyKeyKey12";

// The program's "export NAME='value'" lines, read until `last` appears or
// the deadline passes.
std::map<std::string, std::string> readExports(int fd, const std::string& last,
                                               std::chrono::steady_clock::time_point deadline) {
  std::map<std::string, std::string> exports;
  std::string buffer;
  while (!exports.count(last) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[512];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (line.rfind("export ", 0) != 0) continue;
      std::size_t eq = line.find('=');
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
      exports[line.substr(7, eq - 7)] = value;
    }
  }
  return exports;
}

// Waits for the child up to the deadline; -1 when it is still running.
int waitForExit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    usleep(20000);
  }
  return -1;
}

// orvanta-emulator as a child process with the given arguments, its
// standard output read for the export lines, its standard error appended to
// errorFile when given; killed if still running at the end.
class EmulatorProcess {
 public:
  explicit EmulatorProcess(std::vector<std::string> args, const std::string& errorFile = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      if (!errorFile.empty()) freopen(errorFile.c_str(), "a", stderr);
      setenv("ORVANTA_CONSUMER_KEY", kKey, 1);
      setenv("ORVANTA_CONSUMER_SECRET",
             "SecretSecretSecretSecretSecretSecretSecretSecretSecretSecret1234", 1);
      std::vector<char*> argv{const_cast<char*>(ORVANTA_EMULATOR_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(ORVANTA_EMULATOR_BINARY, argv.data());
      _exit(127);
    }
    close(out[1]);
    exports_ = readExports(out[0], "ORVANTA_CONSUMER_KEY",
                           std::chrono::steady_clock::now() + std::chrono::seconds(20));
    close(out[0]);
  }
  ~EmulatorProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return exports_.count("ORVANTA_CONSUMER_KEY") > 0; }
  std::map<std::string, std::string>& exports() { return exports_; }
  Client client() { return Client(exports_["ORVANTA_CA_FILE"], exports_["ORVANTA_CONNECT_TO"]); }

  // SIGTERM, then the exit code (-1: still running after 10 s).
  int stop() { return kill(pid_, SIGTERM) == 0 ? exitCode() : -1; }
  int exitCode() {
    int code = waitForExit(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    exited_ = code != -1;
    return code;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::map<std::string, std::string> exports_;
};

const std::string kUserURL = std::string("https://api.orvanta.com/api/v2/user/bob?APIKey=") + kKey;

TEST(EmulatorProgram, StartsPrintsItsSettingsAndStopsOnSIGTERM) {
  EmulatorProcess program({"--port", "0", "--user", "bob:pw:424242"});
  ASSERT_TRUE(program.started()) << "the program printed no settings";
  auto& exports = program.exports();
  EXPECT_EQ(exports["ORVANTA_CONSUMER_KEY"], kKey);
  EXPECT_EQ(exports.count("ORVANTA_CONSUMER_SECRET"), 0u);
  const std::string port = exports["ORVANTA_EMULATOR_PORT"];
  EXPECT_NE(exports["ORVANTA_CONNECT_TO"].find("api.orvanta.com:443:127.0.0.1:" + port),
            std::string::npos);

  // Reach it the way a client does, through the printed routing and CA.
  Reply reply = program.client().send("GET", kUserURL);
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("\"NickName\":\"bob\""), std::string::npos);

  EXPECT_EQ(program.stop(), 0);
}

// The faults of --faults FILE apply at once and follow the file as it
// changes; a file that does not hold valid faults is refused at the start
// and, later, leaves the faults in force.
TEST(EmulatorProgram, TakesFaultsFromAFileAndFollowsItsChanges) {
  TempDir dir;
  const std::string file = (dir / "faults.json").string();
  auto write = [&](const std::string& text) {
    // As an editor saves: a new file moved into place.
    std::ofstream(file + ".new") << text;
    std::filesystem::rename(file + ".new", file);
  };
  write("[{\"path\": \"/nothing\"}]");
  EmulatorProcess refused({"--port", "0", "--faults", file});
  EXPECT_FALSE(refused.started());
  EXPECT_EQ(refused.exitCode(), 2);

  write(R"([{"path": "/api/v2/user/", "kind": "Status", "status": 503, "method": "GET"}])");
  const std::string log = (dir / "stderr").string();
  EmulatorProcess program({"--port", "0", "--user", "bob:pw", "--faults", file}, log);
  ASSERT_TRUE(program.started());
  auto logged = [&](const std::string& text) {
    return eventually([&] {
      std::ifstream in(log);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return all.find(text) != std::string::npos;
    });
  };
  Client client = program.client();
  EXPECT_EQ(client.send("GET", kUserURL).status, 503);

  auto statusBecomes = [&](long status) {
    return eventually([&] { return client.send("GET", kUserURL).status == status; },
                      std::chrono::seconds(10));
  };
  write(R"([{"path": "/api/v2/user/bob", "exact": true, "kind": "Status", "status": 500,)"
        R"( "times": 1}])");
  EXPECT_TRUE(statusBecomes(500));
  EXPECT_EQ(client.send("GET", kUserURL).status, 200);  // used up

  write(R"([{"path": "/api/v2/", "kind": "MalformedJSON"}])");
  auto isMalformed = [&] {
    return client.send("GET", kUserURL).body ==
           R"({"Code":200,"Message":"Ok","Response":{"Uri":"/api/v2)";
  };
  EXPECT_TRUE(eventually(isMalformed, std::chrono::seconds(10)));
  write(R"([{"path": "/", "kind": "Bogus"}])");
  EXPECT_TRUE(logged("the faults in force stay"));
  EXPECT_TRUE(isMalformed());
  std::filesystem::remove(file);
  EXPECT_TRUE(eventually(
      [&] { return client.send("GET", kUserURL).body.find("NickName") != std::string::npos; },
      std::chrono::seconds(10)));

  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace OrvantaTesting
