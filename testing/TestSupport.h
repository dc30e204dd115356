#pragma once

// Small helpers shared by the test suites of every module. Header-only and
// free of the emulator, so suites that do not link OrvantaTesting can use it.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace OrvantaTesting {

// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvanta-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  // A helper process that is still exiting may add files while the folder
  // goes, so removal is retried a few times.
  ~TempDir() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      if (!std::filesystem::exists(path_, ec)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes text to the file, making its folders first.
inline void writeFile(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Sets (or, given nothing, removes) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Values that completions deliver from other threads, with bounded waits.
template <class T>
class Collector {
 public:
  // Notifies under the lock: a waiter that wakes may destroy the collector.
  void add(T value) {
    std::lock_guard lock(m_);
    values_.push_back(std::move(value));
    cv_.notify_all();
  }
  // True when at least n values arrived within the time-out.
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return values_.size() >= n; });
  }
  std::vector<T> values() const {
    std::lock_guard lock(m_);
    return values_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

// Every write to a regular file by this process fails (EFBIG), as on a
// full disk, while the object lives.
class ScopedFullDisk {
 public:
  ScopedFullDisk() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit none = saved_;
    none.rlim_cur = 0;
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~ScopedFullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  ScopedFullDisk(const ScopedFullDisk&) = delete;
  ScopedFullDisk& operator=(const ScopedFullDisk&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};
// The bytes of a text, as the platform's Data holds them.
inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// True when python3 with its property-list module is on the PATH, to read
// what the code under test writes with another reader.
inline bool havePythonPlistlib() {
  return std::system("python3 -c 'import plistlib' >/dev/null 2>&1") == 0;
}

// Polls pred until it holds or the time-out passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Kinds of file that a reader of whole files must refuse at once, without
// blocking on them or reading them.
enum class SpecialFile { namedPipe, folder, device };
inline constexpr SpecialFile kSpecialFiles[] = {SpecialFile::namedPipe, SpecialFile::folder,
                                                SpecialFile::device};

// The words a refusal names the kind by.
inline std::string_view wordsFor(SpecialFile kind) {
  switch (kind) {
    case SpecialFile::namedPipe:
      return "it is a named pipe, not a regular file";
    case SpecialFile::folder:
      return "it is a folder, not a regular file";
    case SpecialFile::device:
      return "it is a device, not a regular file";
  }
  return {};
}

// Makes a file of the kind at path and says where it is. No device can be
// made there: /dev/zero, which is only ever read, stands for one, so a
// reader that looks in a place of its own (fixedPath) gets no device.
inline std::optional<std::filesystem::path> makeSpecialFile(SpecialFile kind,
                                                            const std::filesystem::path& path,
                                                            bool fixedPath = false) {
  std::filesystem::create_directories(path.parent_path());
  switch (kind) {
    case SpecialFile::namedPipe:
      if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
      return path;
    case SpecialFile::folder:
      std::filesystem::create_directory(path);
      return path;
    case SpecialFile::device:
      if (fixedPath) return std::nullopt;
      return std::filesystem::path("/dev/zero");
  }
  return std::nullopt;
}

// Runs call on a thread of its own and waits up to limit for it: true when
// it returned. Otherwise the named pipe, when one is given, is opened for
// writing until the call returns, which lets a reader blocked on it go on to
// its end; a call that has not returned after a second limit ends the
// process, so that a test fails instead of hanging.
template <class F>
bool returnsWithin(std::chrono::milliseconds limit, F&& call,
                   const std::filesystem::path& pipe = {}) {
  auto done = std::async(std::launch::async, std::forward<F>(call));
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "a call given %s never returned\n", pipe.c_str());
      std::abort();
    }
    if (!pipe.empty()) {
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  done.get();
  return false;
}

}  // namespace OrvantaTesting
