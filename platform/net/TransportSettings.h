#pragma once

// Where a session's connections go and which certificates they trust, read
// from the environment when the session is made.

#include <curl/curl.h>

#include <string>

namespace OrvantaPlatform {

// ORVANTA_CONNECT_TO: comma-separated libcurl connect-to entries
// ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"). ORVANTA_CA_FILE: a PEM file
// of certificates trusted besides the system's.
class TransportSettings {
 public:
  static TransportSettings fromEnvironment();

  TransportSettings() = default;
  ~TransportSettings();
  TransportSettings(TransportSettings&& other) noexcept;
  TransportSettings& operator=(TransportSettings&& other) noexcept;
  TransportSettings(const TransportSettings&) = delete;
  TransportSettings& operator=(const TransportSettings&) = delete;

  // Sets the routing and trust options of a transfer's handle; the settings
  // must outlive it.
  void apply(CURL* easy) const;

 private:
  curl_slist* connectTo_ = nullptr;
  std::string caBundle_;
};

}  // namespace OrvantaPlatform
