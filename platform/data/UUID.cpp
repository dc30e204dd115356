#include "platform/data/UUID.h"

#include <uuid/uuid.h>

namespace OrvantaPlatform {

std::string makeUUIDString(bool lowercase) {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  if (lowercase)
    uuid_unparse_lower(uuid, text);
  else
    uuid_unparse_upper(uuid, text);
  return text;
}

}  // namespace OrvantaPlatform
