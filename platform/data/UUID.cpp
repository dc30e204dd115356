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

std::string makeNameBasedUUIDString(std::string_view url) {
  uuid_t urlNamespace;
  uuid_parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8", urlNamespace);
  uuid_t uuid;
  uuid_generate_sha1(uuid, urlNamespace, url.data(), url.size());
  char text[37];
  uuid_unparse_upper(uuid, text);
  return text;
}

}  // namespace OrvantaPlatform
