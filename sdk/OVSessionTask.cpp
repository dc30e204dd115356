#include "orvanta/sdk/OVSessionTask.h"

#include <utility>

namespace OrvantaSDK {

OVSessionTask::OVSessionTask(OrvantaPlatform::URLSessionTaskPtr task,
                             std::optional<OrvantaPlatform::URL> downloadTargetLocation,
                             OVSDKRedirectHandler redirectHandler,
                             OVSDKResponseHandler responseHandler,
                             OVSDKProgressHandler progressHandler)
    : urlTask_(std::move(task)),
      downloadTargetLocation_(std::move(downloadTargetLocation)),
      redirectHandler_(std::move(redirectHandler)),
      responseHandler_(std::move(responseHandler)),
      progressHandler_(std::move(progressHandler)) {}

// Only this call sets the flag: when the manager cancels an oversized answer directly,
// wasCancelled() stays false.
void OVSessionTask::cancel() {
  urlTask_->cancel();
  wasCancelled_.store(true);
}

}  // namespace OrvantaSDK
