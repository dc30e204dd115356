/*
 * Checks which addresses Workspace agrees to open and what reaches the xdg-open process it starts.
 * The first test runs a table of addresses through the check alone. The other two call openURL
 * with PATH pointed at a temporary directory, so the result depends on whether that directory
 * holds a program named xdg-open. PATH and the signal mask outlive a test, so both are put back
 * before the result of openURL is asserted.
 */
#include "orvanta/platform/system/Workspace.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "orvanta/testing/TestSupport.h"

using OrvantaPlatform::Workspace;
using OrvantaTesting::TempDir;

namespace {

TEST(Workspace, OpensOnlyWebAddresses) {
  struct Case {
    const char* url;
    bool openable;
  };
  const Case cases[] = {
      {"https://orvanta.test/help", true},
      {"HTTP://orvanta.test", true},
      {"https://orvanta.test/a?b=c&d=$(id);e", true},
      {"file:///etc/passwd", false},
      {"-h", false},
      {"--help https://x", false},
      {"https://", false},
      {"https:///path", false},
      {"https://orvanta.test/a b", false},
      {"https://orvanta.test/\n", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Workspace::isOpenableURL(c.url), c.openable) << c.url;
  EXPECT_FALSE(Workspace::openURL("file:///etc/passwd"));
}

// A stand-in xdg-open on PATH records its arguments: the address arrives as
// one argument, and shell syntax inside it is never run.
TEST(Workspace, HandsTheAddressToXdgOpenAsOneArgument) {
  TempDir dir;
  const auto script = dir / "xdg-open";
  const auto record = dir / "args";
  const auto marker = dir / "pwned";
  {
    // The inner scope closes the stream, so the script is fully written before it is made
    // executable and run.
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        // Read with builtins only: a shell blocks every signal while it forks.
        << "while read -r key value; do [ \"$key\" = SigBlk: ] && printf '%s\\n' \"$value\";"
        << " done < /proc/$$/status > '" << record.string() << ".signals'\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string() << ".tmp'\n"
        << "mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);

  const char* oldPath = std::getenv("PATH");
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);
  const std::string url = "https://orvanta.test/help?q=$(touch%20" + marker.string() + ")&x=`id`;";
  // The caller blocks Ctrl-C; the opener must not inherit that.
  sigset_t interrupt, before;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &before);
  const bool opened = Workspace::openURL(url);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(opened);

  // The script runs in another process, so its result is polled for. The mv comes last in the
  // script, so once the record exists it is complete and the signals file has been written too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::ifstream signals(record.string() + ".signals");
  std::stringstream blocked;
  blocked << signals.rdbuf();
  // SigBlk is a hexadecimal mask with signal n at bit n - 1. An inherited block on SIGINT, signal
  // 2, would read 0000000000000002.
  EXPECT_EQ(blocked.str(), "0000000000000000\n");
}

TEST(Workspace, ReportsAMissingOpener) {
  TempDir dir;
  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  // The address itself is acceptable, so false here can only come from failing to start the
  // opener.
  const bool opened = Workspace::openURL("https://orvanta.test/help");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(opened);
}

}  // namespace
