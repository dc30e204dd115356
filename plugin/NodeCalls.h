#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/api/TQAPIManager.h"
#include "orvanta/api/TQAPIRequest.h"
#include "orvanta/model/Node.h"
#include "orvanta/model/NodeType.h"
#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/base/Result.h"

namespace OrvantaAmbrelPlugin {

// The plug-in's node calls on the API manager: create a node under a parent
// and fetch an album or a folder by URI, asynchronously (completions on the
// manager's response queue) or waiting up to waitTimeout. A waiting form
// keeps its result box in shared ownership, so an answer after the time ran
// out fills an abandoned box; called on the manager's response queue, where
// its answer could never arrive in time, it fails at once.
class NodeCalls final : public OrvantaModel::NodeCreator, public OrvantaModel::NodeFetcher {
 public:
  static constexpr std::chrono::seconds kDefaultWaitTimeout{10};

  // The failures of these calls (code = position); unexpectedResponseCode
  // keeps the code in the user info under kResponseCodeKey.
  enum class CreateError {
    unexpectedResponseCode,
    invalidNodeParameter,
    invalidResponseJSON,
    missingResponseJSON,
    timedoutWaiting,
  };
  static constexpr const char* kResponseCodeKey = "responseCode";

  // The calls on the shared API manager.
  static std::shared_ptr<NodeCalls> instance();

  explicit NodeCalls(std::shared_ptr<OrvantaAPI::TQAPIManagerProtocol> manager,
                     std::chrono::steady_clock::duration waitTimeout = kDefaultWaitTimeout);

  // POST API_URL + parentURI + "!children" with the JSON body "Name",
  // "Type", "Privacy", "SecurityType", "Description" and, with a URL name,
  // "AutoRename" false and "UrlName"; nothing when it cannot be made.
  static OrvantaAPI::TQAPIRequestPtr createNodeRequest(
      const std::string& title, OrvantaModel::NodeType type, const std::string& parentURI,
      OrvantaModel::NodePrivacyLevel privacy, OrvantaModel::NodeSecurityType securityType,
      const std::optional<std::string>& description, const std::optional<std::string>& urlName);
  // GET API_URL + uri with the album expansions (inline).
  static OrvantaAPI::TQAPIRequestPtr fetchNodeRequest(const std::string& uri);

  void createNode(OrvantaModel::NodeType type, const std::string& title,
                  const std::optional<std::string>& urlName, const std::string& parentURI,
                  Completion completionHandler) override;
  OrvantaPlatform::Result<OrvantaModel::NodePtr> createNodeAndWait(
      OrvantaModel::NodeType type, const std::string& title,
      const std::optional<std::string>& urlName, const std::string& parentURI) override;

  void getAlbum(const std::string& uri, AlbumCompletion completionHandler) override;
  OrvantaPlatform::Result<OrvantaModel::AlbumNodePtr> getAlbumAndWait(
      const std::string& uri) override;
  void getFolder(const std::string& uri, FolderCompletion completionHandler) override;
  OrvantaPlatform::Result<OrvantaModel::FolderNodePtr> getFolderAndWait(
      const std::string& uri) override;

 private:
  const std::shared_ptr<OrvantaAPI::TQAPIManagerProtocol> manager_;
  const std::chrono::steady_clock::duration waitTimeout_;
};

OrvantaPlatform::ErrorPtr makeCreateError(NodeCalls::CreateError error,
                                          std::optional<long> responseCode = std::nullopt);

}  // namespace OrvantaAmbrelPlugin

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaAmbrelPlugin::NodeCalls::CreateError> {
  static constexpr std::string_view domain() { return "OrvantaAPI.TQAPIManager.CreateError"; }
  static long code(OrvantaAmbrelPlugin::NodeCalls::CreateError e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaAmbrelPlugin::NodeCalls::CreateError) {
    return {};
  }
  // What went wrong with the service's answer.
  static std::optional<UserMessage> userMessage(const Error& error);
};
