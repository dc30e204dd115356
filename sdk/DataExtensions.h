#pragma once

// HMAC digests of data, as request signing uses them.

#include <optional>

#include "orvanta/platform/data/Value.h"

namespace OrvantaSDK {

// HMAC hash functions with their fixed raw values.
enum class Algorithm { md5 = 1, sha1 = 0, sha224 = 5, sha256 = 2, sha384 = 3, sha512 = 4 };

std::optional<Algorithm> algorithmFromRawValue(int rawValue);

// The HMAC of message under key; the digest length of the hash (20 bytes for
// SHA-1). Empty only if the crypto library fails.
OrvantaPlatform::Data hmac(Algorithm algorithm, const OrvantaPlatform::Data& key,
                           const OrvantaPlatform::Data& message);

// The bytes parsed as JSON when they hold an object; nothing otherwise.
std::optional<OrvantaPlatform::Map> toJSON(const OrvantaPlatform::Data& data);

// False for what JSON cannot carry: data, dates, infinite or NaN numbers, and
// strings or keys that are not UTF-8.
bool isJSONRepresentable(const OrvantaPlatform::Value& value);

}  // namespace OrvantaSDK
