#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/model/Node.h"

namespace OrvantaModel {

// The user's shopping cart on the service.
class Cart : public virtual UniqueResource {
 public:
  virtual std::int64_t itemCount() const = 0;
  // The web address of the cart page.
  virtual std::optional<std::string> webURI() const = 0;
};

using CartPtr = std::shared_ptr<const Cart>;

// Delivers the cart, or nothing.
class CartProvider {
 public:
  // Takes the cart, or null.
  using Handler = std::function<void(const CartPtr&)>;

  virtual ~CartProvider() = default;
  // The handler may be empty.
  virtual void getCart(Handler handler) = 0;
  virtual void refresh() = 0;
};

}  // namespace OrvantaModel
