#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/api/TQAPIManager.h"
#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/concurrency/OperationQueue.h"
#include "orvanta/platform/net/URLSession.h"
#include "orvanta/plugin/host/AXPluginProtocols.h"

namespace OrvantaAmbrelPlugin {

class OVAXPlugin;
class OVAnalytics;
class OVUserManager;

// Sends the host's rendered files to the service: per file, a node-creation
// operation that makes sure the album "Published from Ambrel" exists (with
// overflow albums once it is full) and a file upload into that node, both on
// the manager's own queue; uploads go over the manager's own URL session.
// Releasing the manager neither cancels its queue nor invalidates its session.
class OVUploadManager {
 public:
  enum class UploadConfigurationError { invalidDestinationGallery, fileNotReadable };

  static constexpr const char* kQueueName = "Orvanta Plugin Upload Queue";
  static constexpr long kMaxConcurrentOperations = 4;
  static constexpr const char* kAlbumName = "Published from Ambrel";
  static constexpr int kMaxChildrenPerNode = 5000;
  static constexpr const char* kCreateNodeOperationIdentifier = "CreateNodeOperation";
  static constexpr const char* kFileUploadOperationIdentifier = "FileUploadOperation";

  // Without arguments the node calls go to the shared API manager and the
  // events to the shared analytics, each taken on first need.
  OVUploadManager();
  OVUploadManager(std::shared_ptr<OrvantaAPI::TQAPIManagerProtocol> apiManager,
                  std::shared_ptr<OVAnalytics> analytics);

  using UploadCompletion = std::function<void(OrvantaPlatform::Result<bool>)>;

  // Uploads one file into the album under parentNodeURI and returns at once;
  // completion runs once, when the upload operation has ended (on the thread
  // that ran its completion block), or at once when the album's URL cannot be
  // made: true when the file was uploaded, false when its upload was
  // cancelled. shouldStartUpload is asked when the node creation is about to
  // start (null: always).
  void upload(const std::filesystem::path& filePath, const std::string& parentNodeURI,
              std::function<bool()> shouldStartUpload, UploadCompletion completion) const;

  const std::shared_ptr<OrvantaPlatform::OperationQueue>& uploadOperationQueue() const {
    return uploadOperationQueue_;
  }
  const OrvantaPlatform::URLSessionPtr& session() const { return session_; }

  // The body of the host's publishing call, on the host's thread: the start
  // checks, the publish event, then the publish task, waited for up to the
  // plug-in's publish wait. Succeeds with the service's home page only when
  // every file was published; otherwise fails with publishingFailed, while
  // the files that did upload stay uploaded.
  static OrvantaPlatform::Result<std::shared_ptr<AmbrelPlugins::AXPluginActionPublishResult>>
  startPublishingTask(const std::shared_ptr<OVAXPlugin>& plugin,
                      const AmbrelPlugins::AXFileHandlingPluginTaskPtr& task,
                      const AmbrelPlugins::AXPublishingProgress& progress);

  // "https://" + the service's host.
  static std::string homePageURL();
  static constexpr const char* kPublishedMessage = "Publishing to Orvanta complete!";

 private:
  void enqueueUploadOperations(const std::filesystem::path& filePath, const std::string& name,
                               const std::string& parentNodeURI, const std::string& nodeURL,
                               std::function<bool()> shouldStartUpload,
                               UploadCompletion completion) const;
  std::shared_ptr<OVAnalytics> analytics() const;

  std::shared_ptr<OrvantaPlatform::OperationQueue> uploadOperationQueue_;
  OrvantaPlatform::URLSessionPtr session_;
  std::shared_ptr<OVUserManager> userManager_;
  std::shared_ptr<OrvantaAPI::TQAPIManagerProtocol> apiManager_;
  std::shared_ptr<OVAnalytics> analytics_;
};

}  // namespace OrvantaAmbrelPlugin

template <>
struct OrvantaPlatform::ErrorTraits<
    OrvantaAmbrelPlugin::OVUploadManager::UploadConfigurationError> {
  static constexpr std::string_view domain() {
    return "OrvantaAmbrelPlugin.OVUploadManager.UploadConfigurationError";
  }
  static long code(OrvantaAmbrelPlugin::OVUploadManager::UploadConfigurationError e) {
    return static_cast<long>(e);
  }
  static std::optional<std::string> description(
      OrvantaAmbrelPlugin::OVUploadManager::UploadConfigurationError e) {
    if (e ==
        OrvantaAmbrelPlugin::OVUploadManager::UploadConfigurationError::invalidDestinationGallery)
      return std::string("Destination Gallery is invalid");
    return std::nullopt;
  }
};
