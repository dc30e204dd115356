/*
 * Keeps the calling thread serving the main queue while work runs on a second thread, whose last
 * act is to queue the block that ends the serving.
 */
#include "orvanta/tools/MainRunLoop.h"

#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/concurrency/Thread.h"

namespace AmbrelHost::MainRunLoop {

using OrvantaPlatform::DispatchQueue;

int run(const std::function<int()>& work) {
  int status = 0;
  bool done = false;  // only on the main queue
  auto thread = OrvantaPlatform::startThread([&] {
    status = work();
    // Queued, not set directly, so done needs no lock.
    DispatchQueue::main()->async([&done] { done = true; });
  });
  if (!thread) return work();
  DispatchQueue::runMain([&done] { return done; });
  thread->join();
  return status;
}

void performOnMainThread(void*, void (*fn)(void*), void* arg) {
  DispatchQueue::main()->async([fn, arg] { fn(arg); });
}

}  // namespace AmbrelHost::MainRunLoop
