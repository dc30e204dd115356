#include "orvanta/api/TQAPIResponseCartProvider.h"

#include <utility>

#include "orvanta/api/TQAPI.h"
#include "orvanta/api/TQAPIResponseCart.h"
#include "orvanta/foundation/core/Logger.h"
#include "orvanta/foundation/core/TQNetworking.h"

namespace OrvantaAPI {

using OrvantaModel::CartPtr;

namespace {

CartPtr cartFrom(const TQAPIResponsePtr& response) {
  const OrvantaPlatform::Value* body =
      response && response->json ? response->json->find("Response") : nullptr;
  // A missing step and a failed decode both fall through to the same log line.
  if (const OrvantaPlatform::Value* cart = body ? body->get("Cart") : nullptr) {
    if (auto decoded = TQAPIResponseObject::decode<TQAPIResponseCart>(*cart)) {
      return std::move(decoded).value();
    }
  }
  OrvantaCore::log().error(OrvantaCore::DefaultLogs::global,
                           "Failed to retrieve cart from API v2.");
  return nullptr;
}

}  // namespace

TQAPIResponseCartProvider::TQAPIResponseCartProvider(std::shared_ptr<TQAPIManagerProtocol> manager)
    : manager_(std::move(manager)) {}

void TQAPIResponseCartProvider::getCart(Handler handler) {
  TQAPIManager::orShared(manager_)->makeRequest(
      TQAPI::fetchCart(OrvantaCore::TQNetworking::tokenCredential()), true,
      [handler = std::move(handler)](const TQAPIResponsePtr& response) {
        // Decoded even without a handler, so a failure is still logged.
        CartPtr cart = cartFrom(response);
        if (handler) handler(cart);
      });
}

}  // namespace OrvantaAPI
