#include "orvanta/foundation/core/UserDefaultsExtensions.h"

#include "orvanta/foundation/core/TQSystemUtils.h"

namespace OrvantaCore {

std::shared_ptr<OrvantaPlatform::UserDefaults> orvagyDefaults() {
  auto suite = OrvantaPlatform::UserDefaults::suite(TQSystemUtils::sharedGroupName());
  return suite ? suite : OrvantaPlatform::UserDefaults::standard();
}

}  // namespace OrvantaCore
