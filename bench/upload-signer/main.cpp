// orvanta-upload-signer: signs in to the service (in practice the local
// emulator) with a password read from standard input and writes a curl
// configuration with one upload PUT per file into the given album node,
// built and signed exactly as the plug-in builds it. The token lives only in
// this process's memory; the configuration carries signatures, no secrets.
//
//   printf '%s\n' "$password" |
//     orvanta-upload-signer --user NAME --node-uri /api/v2/node/ID FILE... > uploads.curl
//   curl --parallel --parallel-max 4 -K uploads.curl
//
// With --node-calls N --parent-uri URI it writes, instead of uploads, N pairs
// of the plug-in's two node calls for a file: the album's creation under the
// parent node (answered 409 with the existing album) and the album's fetch
// at --node-uri, each built and signed as the plug-in builds it. Run one
// after another (curl -K, without --parallel) they show what two round trips
// on one kept connection cost.

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvanta/api/TQAPI.h"
#include "orvanta/api/TQNetworkingLogin.h"
#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/platform/storage/Keychain.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/plugin/NodeCalls.h"
#include "orvanta/plugin/OVUploadManager.h"
#include "orvanta/sdk/OAuthCredential.h"
#include "orvanta/uploading/UploadDestination.h"
#include "orvanta/uploading/UploadRequest.h"

namespace {

using namespace std::chrono_literals;

void usage(std::ostream& out) {
  out << "usage: orvanta-upload-signer --user NAME --node-uri URI FILE...\n"
         "       orvanta-upload-signer --user NAME --node-uri URI --node-calls N --parent-uri URI\n"
         "The password is read from the first line of standard input; the client\n"
         "credential from ORVANTA_CONSUMER_KEY and ORVANTA_CONSUMER_SECRET; routing\n"
         "and trust from ORVANTA_CONNECT_TO and ORVANTA_CA_FILE.\n";
}

// A double-quoted value of a curl configuration file.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

OrvantaSDK::OAuthCredentialPtr login(const std::string& user, const std::string& password) {
  struct Box {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    OrvantaSDK::OAuthCredentialPtr token;
    std::string error;
  };
  auto box = std::make_shared<Box>();
  OrvantaAPI::TQNetworkingLogin::login(user, password, std::nullopt,
                                       [box](const OrvantaAPI::TQLoginResponse& response) {
                                         std::lock_guard lock(box->m);
                                         box->token = response.authenticatedCredentials;
                                         if (response.error)
                                           box->error = response.error->localizedDescription();
                                         box->done = true;
                                         box->cv.notify_all();
                                       });
  std::unique_lock lock(box->m);
  if (!box->cv.wait_for(lock, 60s, [&] { return box->done; })) {
    std::cerr << "orvanta-upload-signer: no answer to the login within 60 s\n";
    return nullptr;
  }
  if (!box->token) std::cerr << "orvanta-upload-signer: login failed: " << box->error << "\n";
  return box->token;
}

}  // namespace

int main(int argc, char** argv) {
  std::string user;
  std::string nodeUri;
  std::string parentUri;
  long nodeCalls = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--user" && i + 1 < argc) {
      user = argv[++i];
    } else if (arg == "--node-uri" && i + 1 < argc) {
      nodeUri = argv[++i];
    } else if (arg == "--parent-uri" && i + 1 < argc) {
      parentUri = argv[++i];
    } else if (arg == "--node-calls" && i + 1 < argc) {
      nodeCalls = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    } else if (!arg.starts_with("--")) {
      files.push_back(arg);
    } else {
      usage(std::cerr);
      return 2;
    }
  }
  const bool callsWanted = nodeCalls > 0 && !parentUri.empty();
  if (user.empty() || nodeUri.empty() || (files.empty() == !callsWanted)) {
    usage(std::cerr);
    return 2;
  }
  const std::string consumerKey = env("ORVANTA_CONSUMER_KEY");
  const std::string consumerSecret = env("ORVANTA_CONSUMER_SECRET");
  if (consumerKey.empty() || consumerSecret.empty()) {
    std::cerr << "orvanta-upload-signer: set ORVANTA_CONSUMER_KEY and ORVANTA_CONSUMER_SECRET\n";
    return 2;
  }
  std::string password;
  if (!std::getline(std::cin, password) || password.empty()) {
    std::cerr << "orvanta-upload-signer: no password on standard input\n";
    return 2;
  }

  // Log records would interleave with the configuration on a terminal.
  OrvantaPlatform::SystemLog::setSink([](const OrvantaPlatform::LogRecord&) {});
  OrvantaPlatform::Keychain::setBackend(OrvantaPlatform::Keychain::makeInMemory());
  OrvantaSDK::setClientCredential(
      std::make_shared<const OrvantaSDK::OAuthCredential>(consumerKey, consumerSecret));

  const auto token = login(user, password);
  if (!token) return 1;
  OrvantaCore::TQNetworking::setToken(*token);

  const auto connectTo = splitCommas(env("ORVANTA_CONNECT_TO"));
  const std::string caFile = env("ORVANTA_CA_FILE");
  auto common = [&] {
    for (const auto& entry : connectTo) std::cout << "connect-to = " << quoted(entry) << "\n";
    if (!caFile.empty()) std::cout << "cacert = " << quoted(caFile) << "\n";
    std::cout << "output = \"/dev/null\"\n"
              << "silent\n"
              << "show-error\n";
  };
  if (callsWanted) {
    using namespace OrvantaModel;
    const std::string album = OrvantaAmbrelPlugin::OVUploadManager::kAlbumName;
    for (long i = 0; i < nodeCalls; ++i) {
      auto create = OrvantaAmbrelPlugin::NodeCalls::createNodeRequest(
          album, NodeType::album, parentUri, NodePrivacyLevel::private_, NodeSecurityType::none,
          std::nullopt, OrvantaAPI::TQAPI::generateUrlName(album));
      auto fetch = OrvantaAmbrelPlugin::NodeCalls::fetchNodeRequest(nodeUri);
      for (const auto& request : {create, fetch}) {
        auto built = request ? request->urlRequest() : std::nullopt;
        if (!built || !built->url()) {
          std::cerr << "orvanta-upload-signer: a node call could not be built\n";
          return 1;
        }
        if (i > 0 || request != create) std::cout << "next\n";
        std::cout << "url = " << quoted(built->url()->absoluteString()) << "\n"
                  << "request = " << quoted(built->httpMethod()) << "\n";
        for (const auto& [name, value] : built->allHTTPHeaderFields())
          std::cout << "header = " << quoted(name + ": " + value) << "\n";
        if (const auto& body = built->httpBody(); body && !body->empty())
          std::cout << "data-binary = " << quoted(std::string(body->begin(), body->end())) << "\n";
        common();
      }
    }
    return std::cout.good() ? 0 : 1;
  }
  const auto destination = OrvantaUploading::UploadDestination::node(nodeUri);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto path = std::filesystem::absolute(files[i]);
    if (i > 0) std::cout << "next\n";
    auto request = OrvantaUploading::TQAPI::uploadRequest(destination, path.filename().string());
    if (!request.ok() || !request->url()) {
      std::cerr << "orvanta-upload-signer: no upload request for " << path << "\n";
      return 1;
    }
    std::cout << "url = " << quoted(request->url()->absoluteString()) << "\n"
              << "upload-file = " << quoted(path.string()) << "\n";
    for (const auto& [name, value] : request->allHTTPHeaderFields())
      std::cout << "header = " << quoted(name + ": " + value) << "\n";
    common();
  }
  return std::cout.good() ? 0 : 1;
}
