#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/api/TQAPIManager.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaAPI {

inline constexpr const char* FeatureFlagsAPILoaderErrorDomain = "OrvantaAPI.FeatureFlagsAPILoader";

// Fetches the feature flags the service publishes for this installation,
// optionally only the keys that begin with a prefix. Delivers the answer's
// "Response.FeatureFlagsRoot" object (the flags' coded form, "Date" and
// "Flags"), or an error in FeatureFlagsAPILoaderErrorDomain whose description
// is the whole message. Reading the coded form into a flag set is left to the
// feature-flag module, which sits above this one.
class FeatureFlagsAPILoader {
 public:
  struct Constants {
    // The prefix that most keys share; the initialiser does not apply it.
    static constexpr const char* defaultPrefixFilter = "apps.ios";
  };
  using Completion = std::function<void(const OrvantaPlatform::Result<OrvantaPlatform::Value>&)>;

  // manager: the API manager the requests go through (the shared one when
  // none is given).
  explicit FeatureFlagsAPILoader(std::optional<std::string> prefixFilter,
                                 std::shared_ptr<TQAPIManagerProtocol> manager = nullptr);

  const std::optional<std::string>& prefixFilter() const { return prefixFilter_; }

  // Sends the prioritised request and answers on the manager's response
  // queue; a request that cannot be built is answered at once. Without a
  // completion the request is still sent.
  void loadFeatureFlags(Completion completion) const;
  // True on the thread where the answers are delivered.
  bool isAnswerQueueCurrent() const;

 private:
  std::shared_ptr<TQAPIManagerProtocol> manager() const;

  const std::optional<std::string> prefixFilter_;
  const std::shared_ptr<TQAPIManagerProtocol> manager_;
};

}  // namespace OrvantaAPI
