#pragma once

#include <memory>

#include "orvanta/api/TQAPIManager.h"
#include "orvanta/model/Cart.h"

namespace OrvantaAPI {

// Asks the service for the cart ("/api/v2/cart", signed with the stored
// access token, put in front of the manager's queue). An answer without a
// readable "Response.Cart" gives nothing and one error line in the log.
class TQAPIResponseCartProvider : public OrvantaModel::CartProvider {
 public:
  // manager: null means the shared one.
  explicit TQAPIResponseCartProvider(std::shared_ptr<TQAPIManagerProtocol> manager = {});

  // The handler runs on the manager's response queue.
  void getCart(Handler handler) override;
  // Holds nothing, so does nothing.
  void refresh() override {}

 private:
  const std::shared_ptr<TQAPIManagerProtocol> manager_;
};

}  // namespace OrvantaAPI
