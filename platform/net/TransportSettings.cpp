#include "orvanta/platform/net/TransportSettings.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "orvanta/platform/base/TextUtilities.h"
#include "orvanta/platform/storage/FileIO.h"
#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaPlatform {
namespace {

// Reads the whole of a regular file of at most maxBytes into out; otherwise
// says why not, in words.
std::optional<std::string> readBoundedFile(const std::string& path, std::size_t maxBytes,
                                           std::string& out) {
  auto bytes = readFileContents(path, maxBytes);
  if (!bytes) {
    if (bytes.error()->code == EFBIG)
      return "larger than " + std::to_string(maxBytes >> 20) + " MiB";
    return bytes.error()->localizedFailureReason().value_or("unreadable");
  }
  out.assign(bytes->begin(), bytes->end());
  return std::nullopt;
}

// Adds the certificates (and revocation lists) of PEM text to store; how many
// certificates it held.
int addPEM(X509_STORE* store, const std::string& text) {
  int certificates = 0;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  STACK_OF(X509_INFO)* infos =
      bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++certificates;
    if (info->crl) X509_STORE_add_crl(store, info->crl);
  }
  if (infos) sk_X509_INFO_pop_free(infos, X509_INFO_free);
  BIO_free(bio);
  // What the parser left on this thread's error queue is not a TLS failure.
  ERR_clear_error();
  return certificates;
}

// The store parsed from the last trust texts, shared by every session that
// reads the same texts: parsing the system's certificates costs far more
// than reading them. Never destroyed: sessions may still be made while the
// process ends.
struct ParsedTrust {
  std::mutex m;
  std::string system, extra;
  X509_STORE* store = nullptr;

  static ParsedTrust& shared() {
    static auto* parsed = new ParsedTrust();
    return *parsed;
  }
};

// Every session reads the settings; a problem with them is logged when it
// first shows, not again for each session made while it lasts.
void reportTrustProblem(const std::string& problem) {
  struct Reported {
    std::mutex m;
    std::set<std::string> problems;
  };
  static auto* reported = new Reported();
  std::lock_guard lock(reported->m);
  if (reported->problems.insert(problem).second)
    SystemLog::write("OrvantaPlatform", "URLSession", LogType::Error, problem);
}

std::string libcurlTrustStore() {
  std::string path;
  if (CURL* probe = curl_easy_init()) {
    char* p = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &p) == CURLE_OK && p) path = p;
    curl_easy_cleanup(probe);
  }
  return path;
}

}  // namespace

TransportSettings TransportSettings::fromEnvironment(
    const std::optional<std::string>& trustStoreFile) {
  TransportSettings s;
  if (const char* v = std::getenv("ORVANTA_CONNECT_TO"); v && *v) {
    std::string_view rest(v);
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string entry(trimmed(rest.substr(0, comma)));
      if (!entry.empty()) s.connectTo_ = curl_slist_append(s.connectTo_, entry.c_str());
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  std::string store = trustStoreFile ? *trustStoreFile : libcurlTrustStore();
  std::string system, extra;
  if (store.empty()) {
    s.trustProblem_ =
        "No store of trusted certificates is configured; install the ca-certificates package.";
  } else if (auto why = readBoundedFile(store, kMaxTrustStoreBytes, system)) {
    s.trustProblem_ = "The system's trusted certificates could not be read from " + store + " (" +
                      *why + "); install the ca-certificates package.";
  }
  if (const char* ca = std::getenv("ORVANTA_CA_FILE"); ca && *ca && !s.trustProblem_) {
    auto why = readBoundedFile(ca, kMaxSettingsFileBytes, extra);
    if (!why && extra.empty()) why = "empty";
    if (why) {
      s.trustProblem_ = std::string("The certificates of ORVANTA_CA_FILE could not be read from ") +
                        ca + " (" + *why + ").";
    }
  }
  if (!s.trustProblem_) {
    auto& parsed = ParsedTrust::shared();
    std::lock_guard lock(parsed.m);
    if (parsed.store && parsed.system == system && parsed.extra == extra) {
      X509_STORE_up_ref(parsed.store);
      s.trust_ = parsed.store;
    } else {
      s.trust_ = X509_STORE_new();
      // As libcurl sets up its own stores: the trusted certificates first, and
      // an intermediate certificate may be trusted on its own.
      X509_STORE_set_flags(s.trust_, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
      if (addPEM(s.trust_, system) == 0) {
        s.trustProblem_ = "The system's trusted certificates at " + store +
                          " hold no certificate; install the ca-certificates package.";
      } else if (!extra.empty() && addPEM(s.trust_, extra) == 0) {
        s.trustProblem_ = std::string("The certificates of ORVANTA_CA_FILE at ") +
                          std::getenv("ORVANTA_CA_FILE") + " hold no certificate.";
      } else {
        if (parsed.store) X509_STORE_free(parsed.store);
        X509_STORE_up_ref(s.trust_);
        parsed.store = s.trust_;
        parsed.system = std::move(system);
        parsed.extra = std::move(extra);
      }
    }
  }
  if (s.trustProblem_) reportTrustProblem(*s.trustProblem_);
  return s;
}

TransportSettings::~TransportSettings() {
  if (connectTo_) curl_slist_free_all(connectTo_);
  if (trust_) X509_STORE_free(trust_);
}

TransportSettings::TransportSettings(TransportSettings&& other) noexcept
    : connectTo_(std::exchange(other.connectTo_, nullptr)),
      trust_(std::exchange(other.trust_, nullptr)),
      trustProblem_(std::move(other.trustProblem_)) {}

TransportSettings& TransportSettings::operator=(TransportSettings&& other) noexcept {
  if (this != &other) {
    if (connectTo_) curl_slist_free_all(connectTo_);
    if (trust_) X509_STORE_free(trust_);
    connectTo_ = std::exchange(other.connectTo_, nullptr);
    trust_ = std::exchange(other.trust_, nullptr);
    trustProblem_ = std::move(other.trustProblem_);
  }
  return *this;
}

void TransportSettings::apply(CURL* easy) const {
  if (connectTo_) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo_);
  // libcurl reads no certificate files of its own: each connection's TLS
  // context gets the shared store instead.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TransportSettings::onTLSContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TransportSettings*>(this));
}

CURLcode TransportSettings::onTLSContext(CURL*, void* context, void* settings) {
  auto* self = static_cast<TransportSettings*>(settings);
  // Without a store (the trust could not be read) nothing is trusted; such
  // transfers are refused before they connect.
  if (self->trust_) SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), self->trust_);
  return CURLE_OK;
}

}  // namespace OrvantaPlatform
