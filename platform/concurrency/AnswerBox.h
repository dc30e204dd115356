#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "orvanta/platform/concurrency/DispatchQueue.h"

namespace OrvantaPlatform {

// The answer of a call that its caller waits for until a deadline. Keep the
// box in a shared_ptr that the call's completion shares: an answer that
// arrives after the wait has ended writes into live memory and goes with
// the box.
template <class T>
class AnswerBox {
 public:
  // Stores the answer (the first one counts) and wakes the waiter.
  void put(T answer) {
    {
      std::lock_guard lock(m_);
      if (!answer_) answer_.emplace(std::move(answer));
    }
    answered_.signal();
  }

  // Waits for an answer until the deadline and returns what the box holds
  // then: nothing when no answer came in time.
  std::optional<T> waitUntil(std::chrono::steady_clock::time_point deadline) {
    answered_.waitUntil(deadline);
    std::lock_guard lock(m_);
    return answer_;
  }

 private:
  std::mutex m_;
  std::optional<T> answer_;
  DispatchSemaphore answered_{0};
};

}  // namespace OrvantaPlatform
