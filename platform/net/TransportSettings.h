#pragma once

// Where a session's connections go and which certificates they trust, read
// from the environment when the session is made.

#include <curl/curl.h>
#include <openssl/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace OrvantaPlatform {

// ORVANTA_CONNECT_TO: comma-separated libcurl connect-to entries
// ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"). ORVANTA_CA_FILE: a PEM file
// of certificates trusted besides the system's. The trusted certificates are
// read and parsed once, into one store that every TLS connection of the
// session shares.
class TransportSettings {
 public:
  // Largest settings file read (ORVANTA_CA_FILE), and largest trust store.
  static constexpr std::size_t kMaxSettingsFileBytes = 4 << 20;
  static constexpr std::size_t kMaxTrustStoreBytes = 16 << 20;

  // trustStoreFile: the system's trusted certificates; unset, libcurl's own
  // default.
  static TransportSettings fromEnvironment(const std::optional<std::string>& trustStoreFile);

  TransportSettings() = default;
  ~TransportSettings();
  TransportSettings(TransportSettings&& other) noexcept;
  TransportSettings& operator=(TransportSettings&& other) noexcept;
  TransportSettings(const TransportSettings&) = delete;
  TransportSettings& operator=(const TransportSettings&) = delete;

  // Why no secure connection can be made with these settings (a trust store
  // or certificate file that cannot be read), or nothing.
  const std::optional<std::string>& trustProblem() const { return trustProblem_; }

  // Sets the routing and trust options of a transfer's handle; the settings
  // must outlive it.
  void apply(CURL* easy) const;

 private:
  // Hands the shared store to each new TLS context of a connection.
  static CURLcode onTLSContext(CURL* easy, void* context, void* settings);

  curl_slist* connectTo_ = nullptr;
  X509_STORE* trust_ = nullptr;
  std::optional<std::string> trustProblem_;
};

}  // namespace OrvantaPlatform
