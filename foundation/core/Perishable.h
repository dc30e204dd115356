#pragma once

#include "orvanta/platform/data/Value.h"

namespace OrvantaCore {

// Something with a creation date and a shelf life in seconds.
class Perishable {
 public:
  virtual ~Perishable() = default;

  virtual OrvantaPlatform::Date creationDate() const = 0;
  // True while creationDate() + shelfLife() lies strictly in the future.
  virtual bool isFresh() const;
  virtual double shelfLife() const = 0;
  // True when this creation date is strictly later than the other's.
  virtual bool isFresherThan(const Perishable& other) const;
};

}  // namespace OrvantaCore
