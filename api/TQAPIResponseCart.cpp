#include "orvanta/api/TQAPIResponseCart.h"

#include "orvanta/model/Decoding.h"

namespace OrvantaAPI {

using OrvantaModel::valueOrNothing;

OrvantaPlatform::ErrorPtr TQAPIResponseCart::initFrom(const OrvantaPlatform::Value& json) {
  auto c = OrvantaModel::KeyedDecodingContainer::make(json);
  if (!c) return c.error();
  itemCount_ = valueOrNothing(c->decodeInteger("ItemCount")).value_or(0);
  webURI_ = valueOrNothing(c->decodeString("WebUri"));
  return TQAPIResponseObject::initFrom(json);
}

}  // namespace OrvantaAPI
