#pragma once

// Starting threads without exceptions: the system may refuse a new thread (a
// limit on processes and threads, ulimit -u, or on memory), and that must be
// an error the caller handles, not an abort.

#include <functional>
#include <thread>

#include "orvanta/platform/base/Result.h"

namespace OrvantaPlatform {

// fn running on a new thread, or an NSPOSIXErrorDomain error with the
// system's reason when no thread could be started.
Result<std::thread> startThread(std::function<void()> fn);

}  // namespace OrvantaPlatform
