#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvanta/api/TQAPIResponseObject.h"
#include "orvanta/model/Cart.h"

namespace OrvantaAPI {

// The service's cart object: "Uri" is required; an "ItemCount" that is
// missing or not a whole number gives 0, a "WebUri" that is missing or not
// a string gives nothing.
class TQAPIResponseCart final : public TQAPIResponseObject, public OrvantaModel::Cart {
 public:
  std::int64_t itemCount() const override { return itemCount_; }
  std::optional<std::string> webURI() const override { return webURI_; }

 protected:
  friend class TQAPIResponseObject;
  TQAPIResponseCart() = default;
  OrvantaPlatform::ErrorPtr initFrom(const OrvantaPlatform::Value& json) override;

 private:
  std::int64_t itemCount_ = 0;
  std::optional<std::string> webURI_;
};

}  // namespace OrvantaAPI
