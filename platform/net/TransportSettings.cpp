#include "platform/net/TransportSettings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/base/TextUtilities.h"
#include "platform/system/SystemLog.h"

namespace OrvantaPlatform {
namespace {

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

}  // namespace

TransportSettings TransportSettings::fromEnvironment() {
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
  if (const char* ca = std::getenv("ORVANTA_CA_FILE"); ca && *ca) {
    std::string extra;
    if (!readFile(ca, extra) || extra.empty()) {
      SystemLog::write("OrvantaPlatform", "URLSession", LogType::Error,
                       std::string("cannot read the certificates of ORVANTA_CA_FILE at ") + ca);
      return s;
    }
    std::string system;
    if (CURL* probe = curl_easy_init()) {
      char* path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) {
        readFile(path, system);
      }
      curl_easy_cleanup(probe);
    }
    s.caBundle_ = system + "\n" + extra + "\n";
  }
  return s;
}

TransportSettings::~TransportSettings() {
  if (connectTo_) curl_slist_free_all(connectTo_);
}

TransportSettings::TransportSettings(TransportSettings&& other) noexcept
    : connectTo_(std::exchange(other.connectTo_, nullptr)), caBundle_(std::move(other.caBundle_)) {}

TransportSettings& TransportSettings::operator=(TransportSettings&& other) noexcept {
  if (this != &other) {
    if (connectTo_) curl_slist_free_all(connectTo_);
    connectTo_ = std::exchange(other.connectTo_, nullptr);
    caBundle_ = std::move(other.caBundle_);
  }
  return *this;
}

void TransportSettings::apply(CURL* easy) const {
  if (connectTo_) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo_);
  if (!caBundle_.empty()) {
    curl_blob blob{const_cast<char*>(caBundle_.data()), caBundle_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
}

}  // namespace OrvantaPlatform
