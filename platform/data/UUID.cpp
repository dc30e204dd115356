#include "orvanta/platform/data/UUID.h"

#include <openssl/rand.h>
#include <uuid/uuid.h>

namespace OrvantaPlatform {

std::string makeUUIDString(bool lowercase) {
  // Random bytes from OpenSSL's per-thread generator (no system call each
  // time), marked as a version 4, variant 1 UUID.
  uuid_t uuid;
  if (RAND_bytes(uuid, sizeof uuid) == 1) {
    uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);
  } else {
    uuid_generate_random(uuid);
  }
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
