#include "orvanta/tools/Interrupts.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "orvanta/platform/concurrency/Thread.h"

namespace AmbrelHost::Interrupts {

struct State {
  std::mutex m;
  sigset_t taken{};
  std::atomic<int> first{0};
  Guard* guard = nullptr;     // the innermost live guard
  unsigned long changes = 0;  // counts guards made and let go

  void run();
};

namespace {

State& state() {
  static auto* s = new State();
  return *s;
}

[[noreturn]] void endBy(int number) {
  std::fflush(nullptr);
  std::signal(number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, number);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(number);
  std::_Exit(128 + number);
}

// Waits up to `wait` for one of the taken signals; true when one came.
bool anotherSignalWithin(const sigset_t& set, std::chrono::milliseconds wait) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(wait.count() / 1000);
  ts.tv_nsec = static_cast<long>(wait.count() % 1000) * 1'000'000L;
  return ::sigtimedwait(&set, nullptr, &ts) > 0;
}

}  // namespace

void State::run() {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    int number = 0;
    if (::sigwait(&taken, &number) != 0) continue;
    int none = 0;
    first.compare_exchange_strong(none, number);

    unsigned long seen;
    Clock::time_point deadline;
    {
      std::lock_guard lock(m);
      if (!guard) endBy(number);
      if (guard->signalled_) {
        if (guard->takeOver_) guard->takeOver_();
        endBy(number);
      }
      guard->signalled_ = true;
      if (guard->onSignal_) guard->onSignal_(number);
      seen = changes;
      deadline = Clock::now() + guard->grace_;
    }
    // The guard's owner winds down meanwhile; a second signal or the end of
    // the grace hands the rest to takeOver.
    for (;;) {
      std::unique_lock lock(m);
      if (changes != seen) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        if (guard && guard->takeOver_) guard->takeOver_();
        endBy(number);
      }
      lock.unlock();
      if (anotherSignalWithin(taken, std::min(left, std::chrono::milliseconds(50)))) {
        lock.lock();
        if (guard && guard->takeOver_) guard->takeOver_();
        endBy(number);
      }
    }
  }
}

void install() {
  State& s = state();
  sigemptyset(&s.taken);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
      sigaddset(&s.taken, number);
  }
  pthread_sigmask(SIG_BLOCK, &s.taken, nullptr);
  if (auto thread = OrvantaPlatform::startThread([&s] { s.run(); })) {
    thread->detach();
    return;
  }
  // No thread may take them (a limit on threads): the signals keep their
  // default action and end the process at once, guard or not.
  pthread_sigmask(SIG_UNBLOCK, &s.taken, nullptr);
}

int received() {
  return state().first.load();
}

void endIfReceived() {
  if (int number = received()) endBy(number);
}

Guard::Guard(std::function<void(int)> onSignal, std::function<void()> takeOver,
             std::chrono::milliseconds grace)
    : onSignal_(std::move(onSignal)), takeOver_(std::move(takeOver)), grace_(grace) {
  State& s = state();
  std::lock_guard lock(s.m);
  previous_ = s.guard;
  s.guard = this;
  ++s.changes;
}

Guard::~Guard() {
  State& s = state();
  std::lock_guard lock(s.m);
  s.guard = previous_;
  ++s.changes;
}

}  // namespace AmbrelHost::Interrupts
