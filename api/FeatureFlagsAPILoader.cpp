/*
 * Fetches the feature flags through the API manager and reduces the response to the map of flags
 * or an error whose message names the step that failed.
 */
#include "orvanta/api/FeatureFlagsAPILoader.h"

#include <utility>

#include "orvanta/api/TQAPI.h"

namespace OrvantaAPI {

namespace {

// All failures share the code 0, so only the message tells them apart.
OrvantaPlatform::ErrorPtr loaderError(std::string message) {
  return OrvantaPlatform::makeError(FeatureFlagsAPILoaderErrorDomain, 0, std::move(message));
}

OrvantaPlatform::Result<OrvantaPlatform::Value> featureFlagsRoot(const TQAPIResponse& response) {
  // A request error is reported first, even if the response also carries JSON.
  if (response.error)
    return loaderError("Failed to fetch feature flags from API due to " +
                       std::string(message(response.error->type)) + ".");
  if (!response.json) return loaderError("Response does not contain valid data.");
  const OrvantaPlatform::Value* body = response.json->find("Response");
  const OrvantaPlatform::Value* root = body ? body->get("FeatureFlagsRoot") : nullptr;
  if (!root || !root->isMap()) return loaderError("Response JSON does not contain feature flags.");
  return *root;
}

}  // namespace

FeatureFlagsAPILoader::FeatureFlagsAPILoader(std::optional<std::string> prefixFilter,
                                             std::shared_ptr<TQAPIManagerProtocol> manager)
    : prefixFilter_(std::move(prefixFilter)), manager_(std::move(manager)) {}

std::shared_ptr<TQAPIManagerProtocol> FeatureFlagsAPILoader::manager() const {
  // The fallback to the shared manager is made on each call, not stored.
  return TQAPIManager::orShared(manager_);
}

void FeatureFlagsAPILoader::loadFeatureFlags(Completion completion) const {
  auto request = TQAPI::fetchFeatureFlags(prefixFilter_);
  if (!request) {
    // This failure reaches the completion before loadFeatureFlags() returns, on the caller's
    // thread, whatever isAnswerQueueCurrent() says about the manager's queue.
    if (completion) completion(loaderError("Failed to create feature flags request."));
    return;
  }
  manager()->makeRequest(std::move(request), true,
                         [completion = std::move(completion)](const TQAPIResponsePtr& response) {
                           if (completion) completion(featureFlagsRoot(*response));
                         });
}

bool FeatureFlagsAPILoader::isAnswerQueueCurrent() const {
  return manager()->isResponseQueueCurrent();
}

}  // namespace OrvantaAPI
