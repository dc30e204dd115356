/*
 * Computes HMAC digests with OpenSSL, and parses or checks JSON values. hmac first works on a copy
 * of a context prepared for the current thread, and falls back to OpenSSL's one-shot HMAC call
 * when that yields nothing. Both ways take their hash from the same digest table, one by name and
 * the other by legacy object. The JSON functions share nothing with the HMAC part: toJSON reads
 * bytes into a map, while isJSONRepresentable walks a value recursively before it is written out.
 */
#include "orvanta/sdk/DataExtensions.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <array>
#include <cmath>
#include <memory>

#include "orvanta/sdk/StringExtensions.h"

namespace OrvantaSDK {

// Spelled out rather than cast, so that a number outside 0 to 5 gives nothing instead of an
// invalid enumerator.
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

// The digest of an algorithm, as OpenSSL's legacy object and by name.
struct Digest {
  const EVP_MD* (*legacy)();
  const char* name;
};

// Without a default case, a compiler can warn about an enumerator that has no digest. A value cast
// from outside the enum falls through to the empty result.
std::optional<Digest> digestFor(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::md5:
      return Digest{EVP_md5, "MD5"};
    case Algorithm::sha1:
      return Digest{EVP_sha1, "SHA1"};
    case Algorithm::sha224:
      return Digest{EVP_sha224, "SHA2-224"};
    case Algorithm::sha256:
      return Digest{EVP_sha256, "SHA2-256"};
    case Algorithm::sha384:
      return Digest{EVP_sha384, "SHA2-384"};
    case Algorithm::sha512:
      return Digest{EVP_sha512, "SHA2-512"};
  }
  return std::nullopt;
}

struct MacContextFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

// An HMAC context with its digest set, made once per thread and algorithm:
// fetching the algorithms for every signature takes OpenSSL's shared locks,
// which the TLS of the transfers contend for.
EVP_MAC_CTX* preparedContext(Algorithm algorithm) {
  // Indexed by the enumerator's raw value, so six slots cover 0 to 5; an algorithm with raw value
  // 6 would need a larger array. Being per thread, the slots need no lock.
  thread_local std::array<MacContext, 6> prepared;
  auto& slot = prepared[static_cast<std::size_t>(algorithm)];
  if (slot) return slot.get();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return nullptr;
  MacContext ctx(EVP_MAC_CTX_new(mac));
  // The context holds its own reference to the algorithm, so the fetched one is released here
  // whether or not the context was made.
  EVP_MAC_free(mac);
  const auto digest = digestFor(algorithm);
  if (!ctx || !digest) return nullptr;
  // A length of 0 lets OpenSSL measure the name itself. The cast only satisfies the constructor's
  // signature, as setting a parameter does not write to it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest->name), 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return nullptr;
  // Stored only once the digest is set, so a failure leaves the slot empty and the next call tries
  // again.
  slot = std::move(ctx);
  return slot.get();
}

// Through a copy of the prepared context; empty when that fails.
OrvantaPlatform::Data preparedHMAC(Algorithm algorithm, const unsigned char* key,
                                   std::size_t keyLength, const unsigned char* message,
                                   std::size_t messageLength) {
  EVP_MAC_CTX* prepared = preparedContext(algorithm);
  if (!prepared) return {};
  // The key goes into the copy, so the prepared context stays without one and can serve the next
  // signature under another key.
  MacContext ctx(EVP_MAC_CTX_dup(prepared));
  // Sized for the largest digest and cut down afterwards to the length written, which is 20 bytes
  // for SHA-1.
  OrvantaPlatform::Data digest(EVP_MAX_MD_SIZE);
  std::size_t length = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key, keyLength, nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), message, messageLength) != 1 ||
      EVP_MAC_final(ctx.get(), digest.data(), &length, digest.size()) != 1) {
    return {};
  }
  digest.resize(length);
  return digest;
}

}  // namespace

OrvantaPlatform::Data hmac(Algorithm algorithm, const OrvantaPlatform::Data& key,
                           const OrvantaPlatform::Data& message) {
  // This check also protects the slot index in preparedContext: a value outside the enum ends
  // here, before it is used as an index.
  const auto kind = digestFor(algorithm);
  const EVP_MD* md = kind ? kind->legacy() : nullptr;
  if (!md) return {};
  // A null key pointer is refused by some versions; a one-byte buffer with
  // length 0 stands for the empty key.
  static const unsigned char kEmpty = 0;
  const unsigned char* keyBytes = key.empty() ? &kEmpty : key.data();
  const unsigned char* messageBytes = message.empty() ? &kEmpty : message.data();
  // No digest is zero bytes long, so an empty result can only mean failure, and the one-shot call
  // below gets its turn.
  if (auto fast = preparedHMAC(algorithm, keyBytes, key.size(), messageBytes, message.size());
      !fast.empty()) {
    return fast;
  }
  OrvantaPlatform::Data digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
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
  // Valid JSON with another top level, such as [1, 2], gives nothing, just as malformed text does.
  // The map is moved out because parsed is local.
  if (auto* map = parsed->asMap()) return std::move(*map);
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
      // One unfit element at whatever depth rejects the whole value; an empty array or map passes.
      for (const auto& element : *value.asArray()) {
        if (!isJSONRepresentable(element)) return false;
      }
      return true;
    case Type::Map:
      for (const auto& [key, element] : *value.asMap()) {
        if (!isValidUTF8(key) || !isJSONRepresentable(element)) return false;
      }
      return true;
    // The remaining types pass unchecked, so a type newly added to Value counts as representable
    // until it gets a case here.
    default:
      return true;
  }
}

}  // namespace OrvantaSDK
