#include "orvanta/testing/Emulator.h"

#include <openssl/rand.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "orvanta/testing/CertificateAuthority.h"
#include "orvanta/testing/HttpServer.h"
#include "orvanta/testing/OAuthVerifier.h"
#include "orvanta/testing/ServiceRouter.h"
#include "orvanta/testing/areas/CollectorArea.h"
#include "orvanta/testing/areas/FeatureFlagsArea.h"
#include "orvanta/testing/areas/NodesArea.h"
#include "orvanta/testing/areas/UploadLimitsArea.h"

namespace OrvantaTesting {

namespace fs = std::filesystem;

namespace {

// Draws 64 bytes a round and maps each kept byte by its remainder: 63 % 62 = 1 gives 'B'. A
// failure of RAND_bytes() ends the loop early, so the result can be shorter than length, even
// empty.
std::string randomAlphanumeric(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < length) {
    unsigned char bytes[64];
    if (RAND_bytes(bytes, sizeof bytes) != 1) break;
    for (unsigned char b : bytes) {
      // 248 = 4 * 62: drop the rest so that every character is equally likely.
      if (b < 248 && out.size() < length) out.push_back(kAlphabet[b % 62]);
    }
  }
  return out;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  const std::string* value = findHeader(headers, name);
  return value ? *value : std::string();
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return findHeader(headers, name) != nullptr;
}

// Parses the whole query on each call. The first pair with that name wins when it is repeated.
std::optional<std::string> RecordedRequest::queryParameter(std::string_view name) const {
  for (auto& [key, value] : parseFormPairs(query)) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The options, hosts and caFile are settled in start() and not changed after the constructor
// returns, which is why the accessors can hand out references to them.
struct Emulator::Impl {
  using Setting = std::pair<std::string, std::optional<std::string>>;

  EmulatorOptions options;
  std::string error;
  std::string folder;
  // True only for a temporary folder made by start(); it is what permits stop() to delete the
  // folder.
  bool ownsFolder = false;
  std::string caFile;
  std::vector<std::string> hosts;  // served by name
  std::unique_ptr<ServiceRouter> router;
  // Declared after router and so destroyed before it, because the server runs the handler it got
  // from the router.
  std::unique_ptr<HttpServer> server;
  bool running = false;
  std::mutex stopMutex;
  // What applyEnvironment() replaced, until restored.
  std::mutex environmentMutex;
  // Absent while there is nothing to restore. Inside it, a nullopt value marks a variable that was
  // unset, as distinct from one set to empty text.
  std::optional<std::vector<Setting>> savedEnvironment;

  bool start();
  void stop();
};

// On false, whatever was already made stays in place for stop() to clean up.
bool Emulator::Impl::start() {
  if (options.consumerKey.empty()) options.consumerKey = randomAlphanumeric(32);
  if (options.consumerSecret.empty()) options.consumerSecret = randomAlphanumeric(64);
  if (options.consumerKey.size() < 1 || options.consumerSecret.size() < 1) {
    error = "no random bytes for the client credential";
    return false;
  }
  std::error_code ec;
  if (!options.stateDir.empty()) {
    // A folder that already exists is no error here, so a restart can reuse it.
    fs::create_directories(options.stateDir, ec);
    if (ec) {
      error = "cannot create " + options.stateDir + ": " + ec.message();
      return false;
    }
    folder = options.stateDir;
  } else {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvanta-emulator-XXXXXX";
    // mkdtemp() replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!mkdtemp(pattern.data())) {
      error = "cannot create a temporary folder under " + pattern;
      return false;
    }
    folder = pattern;
    ownsFolder = true;
  }

  // The router is made after the credential and the folder are settled, and before the
  // certificates, which need its host names.
  router = std::make_unique<ServiceRouter>(options, folder);
  hosts = router->hostNames();

  ServerIdentity identity;
  std::vector<std::string> names = hosts;
  // Added to the certificate only, not to hosts, so connectTo() makes no entry for it.
  names.push_back("localhost");
  if (!makeServerIdentity(names, {"127.0.0.1"}, identity, error)) return false;
  caFile = (fs::path(folder) / "emulator-ca.pem").string();
  {
    // Only the CA certificate is written here, for clients to trust; the private key goes to the
    // server as a string.
    std::ofstream out(caFile, std::ios::binary | std::ios::trunc);
    out << identity.caCertificatePEM;
    if (!out) {
      error = "cannot write " + caFile;
      return false;
    }
  }

  // Loading comes before the server starts, so no request is handled ahead of it.
  if (!router->load(error)) return false;
  server = std::make_unique<HttpServer>(router->handler(), options.maxBodySize, folder);
  if (!server->start(identity.certificatePEM, identity.privateKeyPEM, options.port, error)) {
    return false;
  }
  // Replaces a requested port of 0 with the one actually bound; connectTo() and shellExports()
  // depend on it.
  options.port = server->port();
  running = true;
  return true;
}

// May be called repeatedly: the destructor calls it even after an explicit stop. The server stops
// before its folder is removed, and errors of the removal are ignored. The router is kept, so its
// records can still be asked for.
void Emulator::Impl::stop() {
  std::lock_guard lock(stopMutex);
  if (server) server->stop();
  running = false;
  if (ownsFolder && !folder.empty()) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    ownsFolder = false;
  }
}

Emulator::Emulator(EmulatorOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->start()) impl_->stop();
}

// The environment is put back first, while the server is still up.
Emulator::~Emulator() {
  restoreEnvironment();
  impl_->stop();
}

bool Emulator::ok() const {
  return impl_->running;
}
const std::string& Emulator::startError() const {
  return impl_->error;
}
void Emulator::stop() {
  impl_->stop();
}
// The bound port after a successful start, otherwise the requested one.
int Emulator::port() const {
  return impl_->options.port;
}
const std::string& Emulator::caFile() const {
  return impl_->caFile;
}
const std::string& Emulator::consumerKey() const {
  return impl_->options.consumerKey;
}
const std::string& Emulator::consumerSecret() const {
  return impl_->options.consumerSecret;
}
const std::string& Emulator::domain() const {
  return impl_->options.domain;
}
const std::string& Emulator::analyticsHost() const {
  return impl_->options.analyticsHost;
}
// The URL has no port and so means 443; clients get to the emulator's port through the connectTo()
// entries.
std::string Emulator::apiBaseURL() const {
  return "https://api." + domain();
}
std::string Emulator::uploadBaseURL() const {
  return "https://upload." + domain();
}
std::string Emulator::collectorBaseURL() const {
  return "https://" + analyticsHost();
}

namespace {

// Inside single quotes the shell treats everything but a single quote literally. That one closes
// the text, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

std::string Emulator::shellExports() const {
  return "export ORVANTA_EMULATOR_PORT=" + std::to_string(port()) + "\n" +
         "export ORVANTA_CONNECT_TO=" + shellQuote(connectTo()) + "\n" +
         "export ORVANTA_CA_FILE=" + shellQuote(caFile()) + "\n" +
         "export ORVANTA_DOMAIN=" + shellQuote(domain()) + "\n" +
         "export ORVANTA_ANALYTICS_HOST=" + shellQuote(analyticsHost()) + "\n" +
         "export ORVANTA_CONSUMER_KEY=" + shellQuote(consumerKey()) + "\n";
}

std::string Emulator::connectTo() const {
  std::string target = ":443:127.0.0.1:" + std::to_string(port());
  std::string out;
  for (const std::string& host : impl_->hosts) {
    if (!out.empty()) out += ",";
    out += host + target;
  }
  return out;
}

void Emulator::applyEnvironment() const {
  const Impl::Setting settings[] = {{"ORVANTA_CONNECT_TO", connectTo()},
                                    {"ORVANTA_CA_FILE", caFile()},
                                    {"ORVANTA_CONSUMER_KEY", consumerKey()},
                                    {"ORVANTA_CONSUMER_SECRET", consumerSecret()},
                                    {"ORVANTA_DOMAIN", domain()},
                                    {"ORVANTA_ANALYTICS_HOST", analyticsHost()}};
  std::lock_guard lock(impl_->environmentMutex);
  // Saved on the first call only: a repeated call would otherwise record the emulator's own values
  // as the originals.
  if (!impl_->savedEnvironment) {
    auto& saved = impl_->savedEnvironment.emplace();
    for (const auto& [name, value] : settings) {
      const char* previous = getenv(name.c_str());
      // Copied at once, because a later setenv() may invalidate the pointer from getenv().
      saved.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
    }
  }
  for (const auto& [name, value] : settings) setenv(name.c_str(), value->c_str(), 1);
}

// Does nothing when no values are saved. Emulators whose environments overlap must be restored in
// reverse order, since the later one saved the values of the earlier one.
void Emulator::restoreEnvironment() {
  std::lock_guard lock(impl_->environmentMutex);
  if (!impl_->savedEnvironment) return;
  for (const auto& [name, value] : *impl_->savedEnvironment) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  // Lets a later applyEnvironment() save the then current values afresh.
  impl_->savedEnvironment.reset();
}

void Emulator::addUser(const std::string& name, const std::string& password,
                       std::optional<std::string> mfaCode) {
  if (impl_->router) impl_->router->addUser(name, password, std::move(mfaCode));
}

bool Emulator::hasUser(const std::string& name) const {
  return impl_->router && impl_->router->hasUser(name);
}

void Emulator::setUserSuspended(const std::string& user, bool suspended) {
  if (impl_->router) impl_->router->setUserSuspended(user, suspended);
}

std::pair<std::string, std::string> Emulator::issueAccessToken(const std::string& user) {
  return impl_->router ? impl_->router->issueAccessToken(user)
                       : std::pair<std::string, std::string>{};
}

void Emulator::revokeTokens(const std::string& user) {
  if (impl_->router) impl_->router->revokeTokens(user);
}

std::string Emulator::rootNodeUri(const std::string& user) const {
  return impl_->router ? impl_->router->rootNodeUri(user) : std::string();
}

std::vector<Value> Emulator::nodesOf(const std::string& user) const {
  if (!impl_->router) return {};
  // The lambda's result is passed back through the router's withArea(), so the nodes are read
  // inside that call.
  return impl_->router->withArea<NodesArea>([&](NodesArea& nodes) { return nodes.nodesOf(user); });
}

std::string Emulator::addNode(const std::string& user, const std::string& type,
                              const std::string& name, const std::string& urlName,
                              const std::string& parentUri, const std::string& privacy) {
  if (!impl_->router) return {};
  return impl_->router->withArea<NodesArea>([&](NodesArea& nodes) {
    return nodes.addNode(user, type, name, urlName, parentUri, privacy);
  });
}

void Emulator::injectFault(const std::string& pathPrefix, Fault fault) {
  if (impl_->router) impl_->router->injectFault(pathPrefix, std::move(fault));
}

void Emulator::clearFaults() {
  if (impl_->router) impl_->router->clearFaults();
}

bool Emulator::setAlbumImageCount(const std::string& user, const std::string& albumUrlName,
                                  int count) {
  if (!impl_->router) return false;
  return impl_->router->withArea<NodesArea>(
      [&](NodesArea& nodes) { return nodes.setAlbumImageCount(user, albumUrlName, count); });
}

std::optional<int> Emulator::albumImageCount(const std::string& user,
                                             const std::string& albumUrlName) const {
  if (!impl_->router) return std::nullopt;
  return impl_->router->withArea<NodesArea>(
      [&](NodesArea& nodes) { return nodes.albumImageCount(user, albumUrlName); });
}

// Needs no router check of its own: withArea() ends in withAreaOfType(), which has it.
void Emulator::setFeatureFlags(Value flags, std::optional<double> dateSince2001) {
  withArea<FeatureFlagsArea>(
      [&](FeatureFlagsArea& area) { area.setFlags(std::move(flags), dateSince2001); });
}

void Emulator::setUploadLimits(Value response) {
  withArea<UploadLimitsArea>([&](UploadLimitsArea& area) { area.setLimits(std::move(response)); });
}

void Emulator::setCartItemCount(const std::string& user, int count) {
  if (impl_->router) impl_->router->setCartItemCount(user, count);
}

void Emulator::setCollectorDown(bool down) {
  withArea<CollectorArea>([&](CollectorArea& area) { area.setDown(down); });
}

// The untyped end of the withArea() template, which casts the area to the requested class without
// a check; type must therefore be that very class. Without a router, f is not run.
void Emulator::withAreaOfType(const std::type_info& type,
                              const std::function<void(ServiceArea&)>& f) {
  if (impl_->router) impl_->router->withArea(type, f);
}

std::vector<RecordedRequest> Emulator::requests() const {
  return impl_->router ? impl_->router->requests() : std::vector<RecordedRequest>{};
}

// Works on the copy that requests() returns. The comparison is plain text on the path as sent:
// "/api/v2/node" also counts "/api/v2/node/1", and an empty prefix counts every request not sent
// to the collector.
std::size_t Emulator::countRequests(std::string_view pathPrefix) const {
  std::size_t n = 0;
  for (const auto& r : requests())
    if (r.host != analyticsHost() && r.path.starts_with(pathPrefix)) ++n;
  return n;
}

void Emulator::clearRequests() {
  if (impl_->router) impl_->router->clearRequests();
}

std::vector<UploadedFile> Emulator::uploads() const {
  return impl_->router ? impl_->router->uploads() : std::vector<UploadedFile>{};
}

std::vector<Value> Emulator::analyticsEvents() const {
  return impl_->router ? impl_->router->analyticsEvents() : std::vector<Value>{};
}

Value Emulator::state() const {
  return impl_->router ? impl_->router->state() : Value();
}

}  // namespace OrvantaTesting
