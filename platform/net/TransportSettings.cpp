#include "platform/net/TransportSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/base/TextUtilities.h"
#include "platform/system/SystemLog.h"

namespace OrvantaPlatform {
namespace {

// Reads the whole of a regular file of at most maxBytes into out; otherwise
// says why not, in words.
std::optional<std::string> readBoundedFile(const std::string& path, std::size_t maxBytes,
                                           std::string& out) {
  // Non-blocking, so that a FIFO cannot hold the caller up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::string("not a regular file");
  }
  std::string tooLarge = "larger than " + std::to_string(maxBytes >> 20) + " MiB";
  if (static_cast<std::size_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return tooLarge;
  }
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::string(std::strerror(err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      return tooLarge;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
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
  if (s.trustProblem_) {
    SystemLog::write("OrvantaPlatform", "URLSession", LogType::Error, *s.trustProblem_);
  } else {
    s.caBundle_ = system + "\n" + extra + "\n";
  }
  return s;
}

TransportSettings::~TransportSettings() {
  if (connectTo_) curl_slist_free_all(connectTo_);
}

TransportSettings::TransportSettings(TransportSettings&& other) noexcept
    : connectTo_(std::exchange(other.connectTo_, nullptr)),
      caBundle_(std::move(other.caBundle_)),
      trustProblem_(std::move(other.trustProblem_)) {}

TransportSettings& TransportSettings::operator=(TransportSettings&& other) noexcept {
  if (this != &other) {
    if (connectTo_) curl_slist_free_all(connectTo_);
    connectTo_ = std::exchange(other.connectTo_, nullptr);
    caBundle_ = std::move(other.caBundle_);
    trustProblem_ = std::move(other.trustProblem_);
  }
  return *this;
}

void TransportSettings::apply(CURL* easy) const {
  if (connectTo_) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo_);
  // Only the certificates read here are trusted, not libcurl's own folder.
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (!caBundle_.empty()) {
    curl_blob blob{const_cast<char*>(caBundle_.data()), caBundle_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
}

}  // namespace OrvantaPlatform
