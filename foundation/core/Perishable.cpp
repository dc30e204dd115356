/*
 * Works out freshness from the overridden getters: created at 100 with shelf life 60, fresh at
 * 159, stale at 160.
 */
#include "orvanta/foundation/core/Perishable.h"

namespace OrvantaCore {

bool Perishable::isFresh() const {
  double expiry = creationDate().secondsSince1970 + shelfLife();
  return expiry - OrvantaPlatform::Date::now().secondsSince1970 > 0;
}

bool Perishable::isFresherThan(const Perishable& other) const {
  return creationDate() > other.creationDate();
}

}  // namespace OrvantaCore
