#include "orvanta/testing/CertificateAuthority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace OrvantaTesting {

namespace {

// One deleter for the OpenSSL types owned here. Pointers that OpenSSL lends out, such as a
// certificate's subject name, must not be put in Owned, or they would be freed twice.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Reports the oldest queued error and then empties the queue, so that a later failure does not
// show a stale reason. With nothing queued, the text is the step alone.
std::string opensslError(const char* step) {
  std::string text = step;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

Owned<EVP_PKEY> makeKey() {
  return Owned<EVP_PKEY>(EVP_EC_gen("P-256"));
}

// The public key must already be set, since "hash" is computed from it. X509_add_ext() stores a
// copy, so ext is freed here.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Clearing the top bit keeps the serial positive in its DER form: a first byte of 0xFF becomes
  // 0x7F.
  bytes[0] &= 0x7F;
  Owned<BIGNUM> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Returns an unsigned certificate, or null on failure. A null issuer makes it self-issued, with
// its own subject as issuer name.
Owned<X509> makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer) {
  Owned<X509> cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !setRandomSerial(cert.get())) return {};
  // Starting an hour back tolerates a client whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Orvanta Emulator"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (X509_set_pubkey(cert.get(), key) != 1) return {};
  return cert;
}

std::string toPEM(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO, so it is copied before bio is freed.
  return std::string(data, static_cast<std::size_t>(length));
}

std::string toPEM(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // A null cipher leaves the key PEM unencrypted, so loading it needs no passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

bool makeServerIdentity(const std::vector<std::string>& dnsNames,
                        const std::vector<std::string>& ipAddresses, ServerIdentity& identity,
                        std::string& error) {
  Owned<EVP_PKEY> caKey = makeKey();
  Owned<EVP_PKEY> serverKey = makeKey();
  if (!caKey || !serverKey) {
    error = opensslError("EC key generation failed");
    return false;
  }

  Owned<X509> ca = makeCertificate(caKey.get(), "Orvanta Emulator Test CA", nullptr);
  if (!ca || !addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
    error = opensslError("CA certificate failed");
    return false;
  }

  std::string san;
  for (const auto& dns : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  const char* commonName = dnsNames.empty() ? "localhost" : dnsNames.front().c_str();
  Owned<X509> server = makeCertificate(serverKey.get(), commonName, ca.get());
  // "keyid:always" copies the CA's subject key identifier, so the CA must have received its own
  // first. The signature uses caKey, not serverKey.
  if (!server ||
      !addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(server.get(), ca.get(), NID_key_usage,
                    "critical,digitalSignature,keyAgreement") ||
      !addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      (!san.empty() && !addExtension(server.get(), ca.get(), NID_subject_alt_name, san)) ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
    error = opensslError("server certificate failed");
    return false;
  }

  identity.caCertificatePEM = toPEM(ca.get());
  identity.certificatePEM = toPEM(server.get()) + identity.caCertificatePEM;
  identity.privateKeyPEM = toPEM(serverKey.get());
  return true;
}

}  // namespace OrvantaTesting
