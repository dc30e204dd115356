#include "orvanta/plugin/NodeCalls.h"

#include <mutex>
#include <utility>

#include "orvanta/api/TQAPI.h"
#include "orvanta/api/TQError.h"
#include "orvanta/foundation/core/Logger.h"
#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/platform/concurrency/AnswerBox.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/plugin/API/APIResponseObject.h"
#include "orvanta/sdk/OVSDKAPIComponent.h"
#include "orvanta/sdk/OrvantaURLs.h"

namespace OrvantaAmbrelPlugin {

using OrvantaAPI::TQAPIRequest;
using OrvantaAPI::TQAPIRequestPtr;
using OrvantaAPI::TQAPIResponsePtr;
using OrvantaCore::LogSystem;
using OrvantaCore::TQNetworking;
using OrvantaModel::AlbumNodePtr;
using OrvantaModel::FolderNodePtr;
using OrvantaModel::NodePtr;
using OrvantaModel::NodeType;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Map;
using OrvantaPlatform::Result;
using OrvantaPlatform::Value;
using OrvantaSDK::OVSDKAPIExpansion;
using OrvantaSDK::OVSDKAPIExpansionPtr;

// The response code travels as text in userInfo under kResponseCodeKey, where userMessage() at the
// end looks it up again. Without a code the map stays empty.
ErrorPtr makeCreateError(NodeCalls::CreateError error, std::optional<long> responseCode) {
  using T = OrvantaPlatform::ErrorTraits<NodeCalls::CreateError>;
  std::map<std::string, std::string> userInfo;
  if (responseCode) userInfo.emplace(NodeCalls::kResponseCodeKey, std::to_string(*responseCode));
  return OrvantaPlatform::makeError(std::string(T::domain()), T::code(error), std::nullopt,
                                    std::nullopt, std::move(userInfo));
}

namespace {

// Stands for an answer that is absent, has no JSON or has no response code, for creation and fetch
// alike.
ErrorPtr emptyResponseError() {
  return OrvantaAPI::makeTQError(OrvantaAPI::TQAPIErrorType::emptyResponse);
}

// Passes nullptr through, so that lookups can be nested and a key missing at one level ends as a
// null result instead of a crash.
const Value* member(const Value* value, std::string_view key) {
  return value ? value->get(key) : nullptr;
}

// Runs start with a completion that fills a box shared with it (so that a
// late answer writes into live memory), then waits for the box. Empty when
// the wait timed out.
template <class T, class Start>
std::optional<Result<T>> waitForOutcome(std::chrono::steady_clock::duration timeout, Start start) {
  // The deadline is set before the start, so time spent in sending counts towards the timeout. The
  // steady clock keeps it unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto box = std::make_shared<OrvantaPlatform::AnswerBox<Result<T>>>();
  start([box](Result<T> outcome) { box->put(std::move(outcome)); });
  return box->waitUntil(deadline);
}

// The image expansions of a fetch on expansion.
void addImageExpansions(const OVSDKAPIExpansionPtr& expansion, bool withMetadata) {
  // The largest image is nested inside the image sizes, and these inside the given expansion.
  // APIResponseMediaObject reads its thumbnail along the same nesting, so a change here needs one
  // there.
  auto sizes = OVSDKAPIExpansion::make("ImageSizes");
  sizes->setFilterAll(true);
  sizes->addFilterURIs({"VideoSMIL", "LargestImage", "ImageSizeCustom"});
  expansion->addExpansion(sizes);
  auto largest = OVSDKAPIExpansion::make("LargestImage");
  sizes->addExpansion(largest);
  // The size asked for has the same name as APIResponseMediaObject::kThumbnailSizeKey, which
  // initMedia() compares with the end of the address. If the two names differed, images would be
  // made without a thumbnail.
  largest->addMultiargParameter({OrvantaSDK::OVSDKAPIParameter("MaxSize", "ImageSizeSmall")});
  if (withMetadata) {
    auto metadata = OVSDKAPIExpansion::make("ImageMetadata");
    metadata->addFilters({"DateTimeCreated", "DateTimeModified"});
    expansion->addExpansion(metadata);
  }
  expansion->addFilterURIs({"ImageSizes", "ImageMetadata"});
}

// Checks the answer step by step: present, no error, JSON, response code, a node in the JSON, and
// a node that can be made from it. The first check that fails is logged with type and title and
// decides the error returned.
Result<NodePtr> handleCreateNodeResponse(NodeType type, const std::string& title,
                                         const TQAPIRequestPtr& request,
                                         const TQAPIResponsePtr& response) {
  const auto typeText = OrvantaModel::rawValue(type);
  if (!response) {
    OrvantaCore::log().error(LogSystem::node,
                             "Failed to create a [%@] with title [%@]. No JSON in response.",
                             typeText, title);
    return emptyResponseError();
  }
  // An error ends the matter whatever JSON or code the answer also carries, and it is passed on
  // unchanged.
  if (response->error) {
    ErrorPtr error = response->error;
    OrvantaCore::log().error(LogSystem::node,
                             "Failed to create a [%@] with title [%@]. Encountered error: %@",
                             typeText, title, error);
    return error;
  }
  if (!response->json) {
    OrvantaCore::log().error(LogSystem::node,
                             "Failed to create a [%@] with title [%@]. No JSON in response.",
                             typeText, title);
    return emptyResponseError();
  }
  auto code = response->responseCode();
  if (!code) {
    OrvantaCore::log().error(LogSystem::node,
                             "Failed to create a [%@] with title [%@]. Missing response code.",
                             typeText, title);
    return emptyResponseError();
  }

  const Map& json = *response->json;
  const Value* nodeValue = nullptr;
  // The node sits in a different place for each code. For a conflict it is "Conflicts", then the
  // path of the request, then "Node"; for a created node it is "Response", then "Node".
  if (*code == static_cast<long>(OrvantaAPI::TQAPIResponseCode::conflict)) {
    // The existing node, under the path of the creation request (the
    // address its URL request carries; no need to sign one for it).
    if (auto url = request ? request->url() : std::nullopt) {
      // Without a request or its address nodeValue stays null, and the check below reports a
      // missing node.
      nodeValue = member(member(json.find("Conflicts"), url->path()), "Node");
    }
  } else if (*code == static_cast<long>(OrvantaAPI::TQAPIResponseCode::created)) {
    nodeValue = member(json.find("Response"), "Node");
  } else {
    // Another code is kept in the error: 500, for example, reaches the user as "the service
    // answered with status 500".
    OrvantaCore::log().error(LogSystem::node,
                             "Failed to create [%@] with title [%@]. Response code: %d", typeText,
                             title, *code);
    return makeCreateError(NodeCalls::CreateError::unexpectedResponseCode, *code);
  }

  // Covers both codes above: a key missing on the way and a "Node" that is not a dictionary end
  // alike.
  if (!nodeValue || !nodeValue->isMap()) {
    OrvantaCore::log().error(
        LogSystem::node,
        "Failed to create [%@] with title [%@]. JSON response does not contain a node: %@",
        typeText, title, Value(json));
    return makeCreateError(NodeCalls::CreateError::missingResponseJSON);
  }
  // The result is the plain node class even when an album or a folder was created, so it carries
  // no highlight image. getAlbum() and getFolder() give the fuller objects.
  if (auto node = APIResponseNodeObject::create(*nodeValue->asMap())) return NodePtr(node);
  OrvantaCore::log().error(
      LogSystem::node,
      "Failed to create [%@] with title [%@]. JSON response is not a valid node: %@", typeText,
      title, *nodeValue);
  return makeCreateError(NodeCalls::CreateError::invalidResponseJSON);
}

// The node dictionary of a fetch answer, or the failure.
Result<const Map*> fetchedNode(const std::string& uri, const TQAPIResponsePtr& response) {
  // The pointer returned leads into the JSON of response, so it may be used only while response is
  // alive. The error is tested before the JSON, so an answer with both counts as failed.
  if (response && response->error) {
    ErrorPtr error = response->error;
    OrvantaCore::log().error(LogSystem::node, "Failed to fetch album [%@]. Encountered error: %@",
                             uri, error);
    return error;
  }
  if (!response || !response->json) {
    OrvantaCore::log().error(LogSystem::node, "Failed to fetch album [%@]. No JSON in response.",
                             uri);
    return emptyResponseError();
  }
  auto code = response->responseCode();
  if (!code) {
    OrvantaCore::log().error(LogSystem::node, "Failed to fetch album [%@]. Missing response code.",
                             uri);
    return emptyResponseError();
  }
  // A fetch has a single good code; a created or conflict answer is a failure here, unlike in a
  // creation.
  if (*code != static_cast<long>(OrvantaAPI::TQAPIResponseCode::ok)) {
    OrvantaCore::log().error(LogSystem::node, "Failed to fetch album [%@]. Response code: %d", uri,
                             *code);
    return makeCreateError(NodeCalls::CreateError::unexpectedResponseCode, *code);
  }
  const Value* node = member(response->json->find("Response"), "Node");
  if (!node || !node->isMap()) {
    OrvantaCore::log().error(
        LogSystem::node, "Failed to fetch album [%@]. JSON response does not contain a node: %@",
        uri, Value(*response->json));
    return makeCreateError(NodeCalls::CreateError::missingResponseJSON);
  }
  return node->asMap();
}

// Shared by albums and folders: make is the create() of the wanted class, and Ptr the model's
// pointer type that its object is converted to. A dictionary that make turns down gives
// invalidResponseJSON.
template <class Ptr, class Make>
Result<Ptr> handleFetchNodeResponse(const std::string& uri, const TQAPIResponsePtr& response,
                                    Make make) {
  auto dictionary = fetchedNode(uri, response);
  if (!dictionary) return dictionary.error();
  // The first star opens the result and the second follows the pointer into the answer, which the
  // caller keeps alive during this call.
  if (auto object = make(**dictionary)) return Ptr(std::move(object));
  OrvantaCore::log().error(LogSystem::node,
                           "Failed to fetch album [%@]. JSON response is not a valid album: %@",
                           uri, Value(**dictionary));
  return makeCreateError(NodeCalls::CreateError::invalidResponseJSON);
}

}  // namespace

std::shared_ptr<NodeCalls> NodeCalls::instance() {
  // The pointer is on the heap and never deleted, so the instance remains usable while other
  // static objects are destroyed at exit. The language makes the first call initialise it once,
  // even with several threads.
  static auto* calls = new std::shared_ptr<NodeCalls>(
      std::make_shared<NodeCalls>(OrvantaAPI::TQAPIManager::instance()));
  return *calls;
}

NodeCalls::NodeCalls(std::shared_ptr<OrvantaAPI::TQAPIManagerProtocol> manager,
                     std::chrono::steady_clock::duration waitTimeout)
    : manager_(std::move(manager)), waitTimeout_(waitTimeout) {}

// Posts to the children address of the parent: a parentURI of "/x" gives the API address followed
// by "/x!children". The result is nullptr when no request can be made for it.
TQAPIRequestPtr NodeCalls::createNodeRequest(const std::string& title, NodeType type,
                                             const std::string& parentURI,
                                             OrvantaModel::NodePrivacyLevel privacy,
                                             OrvantaModel::NodeSecurityType securityType,
                                             const std::optional<std::string>& description,
                                             const std::optional<std::string>& urlName) {
  auto request =
      TQAPIRequest::make(OrvantaSDK::OrvantaURLs::API_URL() + parentURI + "!children",
                         OrvantaSDK::HTTPMethod::Post, TQNetworking::tokenCredential(), true);
  if (!request) return nullptr;
  request->setBodyParameter("Name", Value(title));
  request->setBodyParameter("Type", Value(OrvantaModel::rawValue(type)));
  request->setBodyParameter("Privacy", Value(OrvantaModel::description(privacy)));
  request->setBodyParameter("SecurityType", Value(OrvantaModel::description(securityType)));
  request->setBodyParameter("Description",
                            description ? std::optional<Value>(*description) : std::nullopt);
  // The two parameters go together: a caller that names the address also asks that it not be
  // changed. Without a urlName neither is sent.
  if (urlName) {
    request->setBodyParameter("AutoRename", Value(false));
    request->setBodyParameter("UrlName", Value(*urlName));
  }
  request->setContentType(OrvantaSDK::MIMEType::json);
  return request;
}

// Serves albums and folders alike. It asks for the highlight image and the album in the same
// answer, so that readHighlightImage() finds the picture without a second request.
TQAPIRequestPtr NodeCalls::fetchNodeRequest(const std::string& uri) {
  auto request =
      TQAPIRequest::make(OrvantaSDK::OrvantaURLs::API_URL() + uri, OrvantaSDK::HTTPMethod::Get,
                         TQNetworking::tokenCredential(), true);
  if (!request) return nullptr;
  request->setEnableInlineExpansion(true);
  request->addFilterURIs({"HighlightImage", "Album"});
  auto highlight = OVSDKAPIExpansion::make("HighlightImage");
  request->addExpansion(highlight);
  request->addExpansion(OVSDKAPIExpansion::make("Album"));
  // The sizes are attached to the highlight, not to the request, because they belong inside the
  // image's own dictionary.
  addImageExpansions(highlight, false);
  return request;
}

// Creates a private node with no security type and no description. A given urlName is used as it
// is, even when empty; otherwise one is generated from the title. The request thus always carries
// an address name and AutoRename as false.
void NodeCalls::createNode(NodeType type, const std::string& title,
                           const std::optional<std::string>& urlName, const std::string& parentURI,
                           Completion completionHandler) {
  const std::string name = urlName ? *urlName : OrvantaAPI::TQAPI::generateUrlName(title);
  auto request = createNodeRequest(title, type, parentURI, OrvantaModel::NodePrivacyLevel::private_,
                                   OrvantaModel::NodeSecurityType::none, std::nullopt, name);
  // The completion holds the request because the conflict case needs its path. It does not capture
  // this, so a late answer does not depend on the NodeCalls object. An empty completionHandler is
  // allowed, and the outcome is then only logged if it failed.
  manager_->makeRequest(request, true,
                        [type, title, request, completionHandler = std::move(completionHandler)](
                            const TQAPIResponsePtr& response) {
                          auto outcome = handleCreateNodeResponse(type, title, request, response);
                          if (completionHandler) completionHandler(std::move(outcome));
                        });
}

Result<NodePtr> NodeCalls::createNodeAndWait(NodeType type, const std::string& title,
                                             const std::optional<std::string>& urlName,
                                             const std::string& parentURI) {
  // Waiting on the response queue would block the queue that the answer has to come through. The
  // call therefore gives the timeout error at once and sends nothing.
  if (manager_->isResponseQueueCurrent()) {
    OrvantaCore::log().error(LogSystem::node,
                             "Attempt to create [%@] with title [%@] on the API response queue.",
                             OrvantaModel::rawValue(type), title);
    return makeCreateError(CreateError::timedoutWaiting);
  }
  // Capturing by reference is sound because waitForOutcome() runs this function before it returns,
  // and createNode() copies what its completion needs.
  auto outcome = waitForOutcome<NodePtr>(waitTimeout_, [&](Completion done) {
    createNode(type, title, urlName, parentURI, std::move(done));
  });
  if (outcome) return std::move(*outcome);
  OrvantaCore::log().error(LogSystem::node, "Attempt to create [%@] with title [%@] timed out.",
                           OrvantaModel::rawValue(type), title);
  // The request is not called off, so the node may still be created after this error. The late
  // answer only fills the box that nobody waits for.
  return makeCreateError(CreateError::timedoutWaiting);
}

// The uri is captured only for the log messages. An answer whose node cannot be made into an album
// comes back as invalidResponseJSON.
void NodeCalls::getAlbum(const std::string& uri, AlbumCompletion completionHandler) {
  manager_->makeRequest(
      fetchNodeRequest(uri), true,
      [uri, completionHandler = std::move(completionHandler)](const TQAPIResponsePtr& response) {
        auto outcome = handleFetchNodeResponse<AlbumNodePtr>(uri, response, [](const Map& json) {
          return APIResponseAlbumNodeObject::create(json);
        });
        if (completionHandler) completionHandler(std::move(outcome));
      });
}

// Follows the same steps as createNodeAndWait(), so timedoutWaiting means either a call on the
// response queue or no answer in time; the log tells the two apart.
Result<AlbumNodePtr> NodeCalls::getAlbumAndWait(const std::string& uri) {
  if (manager_->isResponseQueueCurrent()) {
    OrvantaCore::log().error(LogSystem::node, "Attempt to fetch [%@] on the API response queue.",
                             uri);
    return makeCreateError(CreateError::timedoutWaiting);
  }
  auto outcome = waitForOutcome<AlbumNodePtr>(
      waitTimeout_, [&](AlbumCompletion done) { getAlbum(uri, std::move(done)); });
  if (outcome) return std::move(*outcome);
  OrvantaCore::log().error(LogSystem::node, "Attempt to fetch [%@] timed out.", uri);
  return makeCreateError(CreateError::timedoutWaiting);
}

// Differs from getAlbum() only in the class made from the answer. The folder's list of child nodes
// is not filled by this fetch.
void NodeCalls::getFolder(const std::string& uri, FolderCompletion completionHandler) {
  manager_->makeRequest(
      fetchNodeRequest(uri), true,
      [uri, completionHandler = std::move(completionHandler)](const TQAPIResponsePtr& response) {
        auto outcome = handleFetchNodeResponse<FolderNodePtr>(
            uri, response, [](const Map& json) { return APIResponseFolderObject::create(json); });
        if (completionHandler) completionHandler(std::move(outcome));
      });
}

// Blocks the calling thread for up to about waitTimeout_, so it does not suit a thread that must
// stay responsive.
Result<FolderNodePtr> NodeCalls::getFolderAndWait(const std::string& uri) {
  if (manager_->isResponseQueueCurrent()) {
    OrvantaCore::log().error(LogSystem::node, "Attempt to fetch [%@] on the API response queue.",
                             uri);
    return makeCreateError(CreateError::timedoutWaiting);
  }
  auto outcome = waitForOutcome<FolderNodePtr>(
      waitTimeout_, [&](FolderCompletion done) { getFolder(uri, std::move(done)); });
  if (outcome) return std::move(*outcome);
  OrvantaCore::log().error(LogSystem::node, "Attempt to fetch [%@] timed out.", uri);
  return makeCreateError(CreateError::timedoutWaiting);
}

}  // namespace OrvantaAmbrelPlugin

// Gives the text shown for each creation error, built from the code and userInfo that
// makeCreateError() stored.
std::optional<OrvantaPlatform::UserMessage> OrvantaPlatform::ErrorTraits<
    OrvantaAmbrelPlugin::NodeCalls::CreateError>::userMessage(const Error& error) {
  using E = OrvantaAmbrelPlugin::NodeCalls::CreateError;
  switch (static_cast<E>(error.code)) {
    case E::unexpectedResponseCode: {
      auto code = error.userInfo.find(OrvantaAmbrelPlugin::NodeCalls::kResponseCodeKey);
      // An error made without a response code reads "the service answered with status unexpected".
      return UserMessage{"the service answered with status " +
                         (code != error.userInfo.end() ? code->second : std::string("unexpected"))};
    }
    case E::invalidResponseJSON:
      return UserMessage{"the service's answer does not describe a valid node"};
    case E::missingResponseJSON:
      return UserMessage{"the service's answer holds no node"};
    case E::timedoutWaiting:
      return UserMessage{"the service did not answer in time"};
    // This case has no text of its own and, like a code outside the enumeration, ends with no
    // message. As there is no default, compilers that check switches can point out an enumerator
    // added later.
    case E::invalidNodeParameter:
      break;
  }
  return std::nullopt;
}
