#pragma once

#include <functional>
#include <string>

#include "orvanta/model/UploadLimits.h"

namespace OrvantaModel {

// Delivers a user's upload limits, or nothing.
class UploadLimitsProvider {
 public:
  // Takes the limits, or null.
  using Handler = std::function<void(const UploadLimitsPtr&)>;

  virtual ~UploadLimitsProvider() = default;
  // The handler may be empty.
  virtual void getUploadLimits(const std::string& username, Handler handler) = 0;
  // The same answer, to a caller that may wait for it.
  virtual UploadLimitsPtr getUploadLimitsSync(const std::string& username) = 0;
  // Drops or renews what the provider holds.
  virtual void refresh() = 0;
};

}  // namespace OrvantaModel
