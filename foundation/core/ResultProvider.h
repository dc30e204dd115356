#pragma once

#include <optional>

#include "orvanta/platform/base/Result.h"

namespace OrvantaCore {

// An operation that hands out its outcome. The failure side is always the
// general error type.
template <class Success>
class ResultProvider {
 public:
  using SuccessType = Success;
  using FailureType = OrvantaPlatform::ErrorPtr;

  virtual ~ResultProvider() = default;
  // Empty while there is no outcome; a cancelled operation may leave it empty.
  virtual std::optional<OrvantaPlatform::Result<Success>> result() const = 0;
};

}  // namespace OrvantaCore
