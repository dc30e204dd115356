/*
 * Turns the std::system_error that std::thread throws when no thread can be started into an error
 * result with its code.
 */
#include "orvanta/platform/concurrency/Thread.h"

#include <system_error>

namespace OrvantaPlatform {

Result<std::thread> startThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return makeError(Error::kPOSIXErrorDomain, e.code().value(),
                     std::string("A new thread could not be started: ") + e.what() + ".");
  }
}

}  // namespace OrvantaPlatform
