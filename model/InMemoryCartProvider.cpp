/*
 * Answers cart requests from memory and turns to the source only while no cart is held. On a miss
 * the source's answer passes through setCart() to the handler; refresh() just drops the held cart.
 */
#include "orvanta/model/InMemoryCartProvider.h"

#include <utility>

namespace OrvantaModel {

std::shared_ptr<InMemoryCartProvider> InMemoryCartProvider::make(
    std::shared_ptr<CartProvider> source) {
  return std::shared_ptr<InMemoryCartProvider>(new InMemoryCartProvider(std::move(source)));
}

InMemoryCartProvider::InMemoryCartProvider(std::shared_ptr<CartProvider> source)
    : source_(std::move(source)) {}

CartPtr InMemoryCartProvider::cart() const {
  std::lock_guard lock(m_);
  return cart_;
}

void InMemoryCartProvider::setCart(CartPtr cart) {
  std::lock_guard lock(m_);
  cart_ = std::move(cart);
}

void InMemoryCartProvider::getCart(Handler handler) {
  // cart() has released the lock by the time the handler runs, so the handler may call back into
  // this provider without deadlock.
  if (CartPtr cached = cart()) {
    if (handler) handler(cached);
    return;
  }
  if (!source_) {
    if (handler) handler(nullptr);
    return;
  }
  source_->getCart(
      [self = shared_from_this(), handler = std::move(handler)](const CartPtr& answer) {
        self->setCart(answer);
        if (handler) handler(answer);
      });
}

void InMemoryCartProvider::refresh() {
  setCart(nullptr);
}

}  // namespace OrvantaModel
