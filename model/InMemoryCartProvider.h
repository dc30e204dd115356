#pragma once

#include <memory>
#include <mutex>

#include "orvanta/model/Cart.h"

namespace OrvantaModel {

// Keeps the last cart of another provider until refresh(): a cached cart
// never ages. An empty answer is kept as no cart, so the next call asks the
// source again. refresh() does not refresh the source.
//
// Made only by make(), in a shared_ptr: a call that asks the source holds it
// until the source has answered.
class InMemoryCartProvider : public CartProvider,
                             public std::enable_shared_from_this<InMemoryCartProvider> {
 public:
  static std::shared_ptr<InMemoryCartProvider> make(std::shared_ptr<CartProvider> source);

  // A cached cart goes to the handler at once on the caller's thread;
  // otherwise the source's answer is stored and then handed on.
  void getCart(Handler handler) override;
  void refresh() override;

 private:
  explicit InMemoryCartProvider(std::shared_ptr<CartProvider> source);

  CartPtr cart() const;
  void setCart(CartPtr cart);

  // Written where the source answers, read on the caller's thread.
  mutable std::mutex m_;
  CartPtr cart_;
  const std::shared_ptr<CartProvider> source_;
};

}  // namespace OrvantaModel
