#include "orvanta/api/TQAPIUploadLimitsProvider.h"

#include <utility>

#include "orvanta/api/TQAPI.h"
#include "orvanta/api/TQAPIResponseUploadLimits.h"
#include "orvanta/foundation/core/Logger.h"
#include "orvanta/platform/concurrency/AnswerBox.h"

namespace OrvantaAPI {

using OrvantaCore::DefaultLogs;
using OrvantaModel::UploadLimitsPtr;

namespace {

UploadLimitsPtr uploadLimitsFrom(const TQAPIResponsePtr& response) {
  // A null response, an answer without JSON and one without "Response" all leave body null, so
  // they share the log line below with a failed decode.
  const OrvantaPlatform::Value* body =
      response && response->json ? response->json->find("Response") : nullptr;
  if (body) {
    if (auto limits = TQAPIResponseObject::decode<TQAPIResponseUploadLimits>(*body)) {
      return std::move(limits).value();
    }
  }
  OrvantaCore::log().error(DefaultLogs::global, "Failed to retrieve uploadlimits from API v2.");
  return nullptr;
}

}  // namespace

TQAPIUploadLimitsProvider::TQAPIUploadLimitsProvider(
    std::shared_ptr<TQAPIManagerProtocol> manager, std::chrono::steady_clock::duration syncTimeout)
    : manager_(std::move(manager)), syncTimeout_(syncTimeout) {}

std::shared_ptr<TQAPIManagerProtocol> TQAPIUploadLimitsProvider::manager() const {
  return TQAPIManager::orShared(manager_);
}

void TQAPIUploadLimitsProvider::getUploadLimits(const std::string& username, Handler handler) {
  manager()->makeRequest(TQAPI::fetchUploadLimits(username), true,
                         [handler = std::move(handler)](const TQAPIResponsePtr& response) {
                           UploadLimitsPtr limits = uploadLimitsFrom(response);
                           if (handler) handler(limits);
                         });
}

UploadLimitsPtr TQAPIUploadLimitsProvider::getUploadLimitsSync(const std::string& username) {
  if (manager()->isResponseQueueCurrent()) {
    OrvantaCore::log().error(DefaultLogs::global,
                             "Upload limits cannot be waited for on the API response queue.");
    return nullptr;
  }
  // Fixed before the request is submitted, so time spent submitting it counts towards the
  // time-out.
  const auto deadline = std::chrono::steady_clock::now() + syncTimeout_;
  // Shared with the handler, which may still run after this call has timed out and returned.
  auto box = std::make_shared<OrvantaPlatform::AnswerBox<UploadLimitsPtr>>();
  getUploadLimits(username, [box](const UploadLimitsPtr& limits) { box->put(limits); });
  // Null here means either a time-out or an answer without limits; the caller cannot tell which.
  return box->waitUntil(deadline).value_or(nullptr);
}

}  // namespace OrvantaAPI
