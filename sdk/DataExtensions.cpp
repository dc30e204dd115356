#include "sdk/DataExtensions.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>

#include "sdk/StringExtensions.h"

namespace OrvantaSDK {

std::optional<Algorithm> algorithmFromRawValue(int rawValue) {
  switch (rawValue) {
    case 0:
      return Algorithm::sha1;
    case 1:
      return Algorithm::md5;
    case 2:
      return Algorithm::sha256;
    case 3:
      return Algorithm::sha384;
    case 4:
      return Algorithm::sha512;
    case 5:
      return Algorithm::sha224;
    default:
      return std::nullopt;
  }
}

namespace {

const EVP_MD* digestFor(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::md5:
      return EVP_md5();
    case Algorithm::sha1:
      return EVP_sha1();
    case Algorithm::sha224:
      return EVP_sha224();
    case Algorithm::sha256:
      return EVP_sha256();
    case Algorithm::sha384:
      return EVP_sha384();
    case Algorithm::sha512:
      return EVP_sha512();
  }
  return nullptr;
}

}  // namespace

OrvantaPlatform::Data hmac(Algorithm algorithm, const OrvantaPlatform::Data& key,
                           const OrvantaPlatform::Data& message) {
  const EVP_MD* md = digestFor(algorithm);
  if (!md) return {};
  OrvantaPlatform::Data digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // A null key pointer is refused by some versions; a one-byte buffer with
  // length 0 stands for the empty key.
  static const unsigned char kEmpty = 0;
  const unsigned char* keyBytes = key.empty() ? &kEmpty : key.data();
  const unsigned char* messageBytes = message.empty() ? &kEmpty : message.data();
  if (!HMAC(md, keyBytes, static_cast<int>(key.size()), messageBytes, message.size(), digest.data(),
            &length)) {
    return {};
  }
  digest.resize(length);
  return digest;
}

std::optional<OrvantaPlatform::Map> toJSON(const OrvantaPlatform::Data& data) {
  if (data.empty()) return std::nullopt;
  auto parsed = OrvantaPlatform::Value::fromJSON(data);
  if (!parsed.ok()) return std::nullopt;
  if (const auto* map = parsed->asMap()) return *map;
  return std::nullopt;
}

bool isJSONRepresentable(const OrvantaPlatform::Value& value) {
  using Type = OrvantaPlatform::Value::Type;
  switch (value.type()) {
    case Type::Date:
    case Type::Data:
      return false;
    case Type::Real:
      return std::isfinite(*value.asReal());
    case Type::String:
      return isValidUTF8(*value.asString());
    case Type::Array:
      for (const auto& element : *value.asArray()) {
        if (!isJSONRepresentable(element)) return false;
      }
      return true;
    case Type::Map:
      for (const auto& [key, element] : *value.asMap()) {
        if (!isValidUTF8(key) || !isJSONRepresentable(element)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace OrvantaSDK
