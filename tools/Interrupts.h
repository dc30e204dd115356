#pragma once

// Ctrl-C, TERM and HUP, taken by a thread of the host's own so that a command
// can wind down (cancel its task, remove what it made, say what was done)
// before the process ends by the signal.

#include <chrono>
#include <functional>

namespace AmbrelHost::Interrupts {

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and every thread started
// after it, and starts the thread that takes them; a signal that the host was
// started with ignored stays ignored. Call first in main.
void install();

// The first signal taken, 0 until one came.
int received();

// Ends the process by the signal taken, as its default action would, after
// flushing the standard streams; returns when none came.
void endIfReceived();

// While a Guard lives, a signal does not end the process: onSignal runs once,
// on the signal thread, and should only ask the guard's owner to wind down.
// When the owner has not let the guard go within `grace`, or when a second
// signal comes, takeOver runs on the signal thread and the process ends by
// the signal. Without a guard a signal ends the process at once.
class Guard {
 public:
  Guard(std::function<void(int signal)> onSignal, std::function<void()> takeOver,
        std::chrono::milliseconds grace);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  friend struct State;
  std::function<void(int)> onSignal_;
  std::function<void()> takeOver_;
  std::chrono::milliseconds grace_;
  bool signalled_ = false;
  Guard* previous_ = nullptr;
};

}  // namespace AmbrelHost::Interrupts
