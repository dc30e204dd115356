#pragma once

// ambrel-host as a child process: arguments, standard input and environment
// changes in; exit status, both outputs and the time taken out, killed at a
// deadline.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace OrvantaAmbrelPluginTest {

struct HostProcessRun {
  int status = -1;  // exit status; -1 when killed or ended by a signal
  int signal = 0;   // the signal that ended it, if any
  bool timedOut = false;
  std::chrono::milliseconds elapsed{0};  // from start to reaped
  std::string out;
  std::string err;

  // Whether either output contains text.
  bool says(const std::string& text) const {
    return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
  }
};

inline std::ostream& operator<<(std::ostream& os, const HostProcessRun& r) {
  return os << "status " << r.status << " signal " << r.signal << (r.timedOut ? " (timed out)" : "")
            << " after " << r.elapsed.count() << " ms\n--- stdout\n"
            << r.out << "--- stderr\n"
            << r.err;
}

// Environment entries to set (a value) or remove (nothing) for the child.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Called with the child's pid and the output so far whenever more arrived.
using OutputWatcher = std::function<void(pid_t pid, const HostProcessRun& soFar)>;

// Where the child's standard output and error go: two pipes, or one
// pseudo-terminal whose every byte (line ends as "\r\n") lands in `out`.
enum class HostOutput { pipes, terminal };

inline HostProcessRun runHostProcess(const std::string& binary,
                                     const std::vector<std::string>& args, const std::string& input,
                                     const EnvironmentChanges& changes,
                                     std::chrono::milliseconds deadline,
                                     const OutputWatcher& watch = {},
                                     HostOutput output = HostOutput::pipes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!changes.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp, envp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  HostProcessRun run;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  if (output == HostOutput::terminal) {
    // The terminal's reading side stands in for both pipes' ends.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* name = master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0
                           ? ::ptsname(master)
                           : nullptr;
    const int slave = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) {
      ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
      return run;
    }
    out[0] = master;
    out[1] = slave;
    err[0] = -1;
    err[1] = ::dup(slave);
  } else if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(spawned);
    for (int fd : {in[1], out[0], err[0]})
      if (fd >= 0) ::close(fd);
    return run;
  }
  // Small enough for the pipe's buffer: writing first cannot block. A host
  // that ends before reading it (a refusal at start-up) fails the write with
  // EPIPE, whose signal must not end this process.
  if (!input.empty()) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const ssize_t written = ::write(in[1], input.data(), input.size());
    if (written < 0 && errno == EPIPE) {
      const timespec now{0, 0};
      ::sigtimedwait(&pipeSignal, nullptr, &now);
    } else if (written != ssize_t(input.size())) {
      ADD_FAILURE() << "cannot write the host's input";
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  ::close(in[1]);

  const auto until = started + deadline;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // A terminal whose other side closed reads as an error (EIO), not an end.
  for (int open = err[0] >= 0 ? 2 : 1; open > 0;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      run.timedOut = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        if (watch) watch(pid, run);
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  return run;
}

}  // namespace OrvantaAmbrelPluginTest
