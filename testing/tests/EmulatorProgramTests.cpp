#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "EmulatorTestSupport.h"

namespace OrvantaTesting {
namespace {

using namespace TestSupport;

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

TEST(EmulatorProgram, StartsPrintsItsSettingsAndStopsOnSIGTERM) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("ORVANTA_CONSUMER_KEY", "KeyKeyKeyKeyKeyKeyKeyKeyKeyKey12", 1);
    setenv("ORVANTA_CONSUMER_SECRET",
           "SecretSecretSecretSecretSecretSecretSecretSecretSecretSecret1234", 1);
    execl(ORVANTA_EMULATOR_BINARY, ORVANTA_EMULATOR_BINARY, "--port", "0", "--user",
          "bob:pw:424242", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto exports = readExports(out[0], "ORVANTA_CONSUMER_KEY", deadline);
  close(out[0]);
  if (!exports.count("ORVANTA_CONSUMER_KEY")) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the program printed no settings";
  }
  EXPECT_EQ(exports["ORVANTA_CONSUMER_KEY"], "KeyKeyKeyKeyKeyKeyKeyKeyKeyKey12");
  EXPECT_EQ(exports.count("ORVANTA_CONSUMER_SECRET"), 0u);
  const std::string port = exports["ORVANTA_EMULATOR_PORT"];
  EXPECT_NE(exports["ORVANTA_CONNECT_TO"].find("api.orvanta.com:443:127.0.0.1:" + port),
            std::string::npos);

  // Reach it the way a client does, through the printed routing and CA.
  CURL* curl = curl_easy_init();
  curl_slist* routes = nullptr;
  std::string all = exports["ORVANTA_CONNECT_TO"];
  for (std::size_t start = 0; start <= all.size();) {
    std::size_t comma = all.find(',', start);
    routes = curl_slist_append(routes, all.substr(start, comma - start).c_str());
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string body;
  std::string url =
      "https://api.orvanta.com/api/v2/user/bob?APIKey=KeyKeyKeyKeyKeyKeyKeyKeyKeyKey12";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, routes);
  curl_easy_setopt(curl, CURLOPT_CAINFO, exports["ORVANTA_CA_FILE"].c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(routes);
  EXPECT_EQ(status, 200) << body;
  EXPECT_NE(body.find("\"NickName\":\"bob\""), std::string::npos);

  kill(pid, SIGTERM);
  int code = waitForExit(pid, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (code == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace OrvantaTesting
