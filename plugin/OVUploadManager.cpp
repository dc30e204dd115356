#include "orvanta/plugin/OVUploadManager.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "orvanta/api/CreateNodeOperation.h"
#include "orvanta/api/TQError.h"
#include "orvanta/foundation/core/FileURL.h"
#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/foundation/networking/RunnableConditions.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/concurrency/TaskGroup.h"
#include "orvanta/platform/net/URL.h"
#include "orvanta/plugin/NodeCalls.h"
#include "orvanta/plugin/OVAXPlugin.h"
#include "orvanta/plugin/OVAXPluginError.h"
#include "orvanta/plugin/OVAnalytics.h"
#include "orvanta/plugin/OVConsole.h"
#include "orvanta/plugin/OVUserManager.h"
#include "orvanta/sdk/OrvantaURLs.h"
#include "orvanta/uploading/AbstractUploadOperation.h"
#include "orvanta/uploading/FileUploadOperation.h"
#include "orvanta/uploading/UploadDestination.h"
#include "orvanta/uploading/UploadRequest.h"
#include "orvanta/uploading/UploadResponse.h"

namespace OrvantaAmbrelPlugin {

using AmbrelPlugins::AXFileHandlingPluginTaskPtr;
using AmbrelPlugins::AXPluginActionPublishResult;
using AmbrelPlugins::AXPublishingProgress;
using OrvantaAPI::CreateNodeOperation;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Result;
using OrvantaUploading::AbstractUploadOperation;
using OrvantaUploading::FileUploadOperation;
using UploadAction = OVAnalytics::UploadAction;

namespace {

// Serves both as the console line and as the analytics label for this failure.
constexpr const char* kInvalidDestinationGallery = "Destination Gallery is invalid";

// Files set up and not yet ended, during a publish.
constexpr std::size_t kFilesInFlight = 16;

// Copied once per process and given to every operation.
const OrvantaNetworking::RunnableConditions& runConditions() {
  static const OrvantaNetworking::RunnableConditions conditions =
      OrvantaNetworking::RunnableConditions::alwaysRun();
  return conditions;
}

// The album's relative URL, or nothing when it cannot be made.
std::optional<std::string> albumNodeURL() {
  // Unreserved characters, sub-delimiters, ":", "@" and "/" stand as they are.
  std::string encoded =
      OrvantaPlatform::percentEncode(OVUploadManager::kAlbumName, "!$&'()*+,;=:@/");
  // The encoded name must also decode again; a name that fails this is reported as an invalid
  // destination before any operation is made.
  if (encoded.empty() || !OrvantaPlatform::percentDecode(encoded)) return std::nullopt;
  return encoded;
}

// A failure in words for the user, each error as its type tells it; a
// missing destination is this plug-in's album.
std::string describeFailure(const ErrorPtr& error) {
  namespace U = OrvantaUploading;
  return OrvantaPlatform::userDescription(
      error, [](const OrvantaPlatform::Error& e) -> std::optional<OrvantaPlatform::UserMessage> {
        if (auto unreachable = serviceUnreachable(e))
          return OrvantaPlatform::UserMessage{std::move(*unreachable), true};
        if (OrvantaPlatform::isError(
                e, AbstractUploadOperation::OperationError::missingUploadDestination)) {
          return OrvantaPlatform::UserMessage{std::string("the album \"") +
                                              OVUploadManager::kAlbumName +
                                              "\" could not be created or found"};
        }
        return OrvantaPlatform::userMessageOf<
            U::UploadAPIError, U::UnknownUploadAPIError, AbstractUploadOperation::OperationError,
            U::UploadError, U::TQAPI::UploadError, OVUserManager::UserError, NodeCalls::CreateError,
            OrvantaAPI::TQAPIErrorType>(e);
      });
}

}  // namespace

// --- the upload manager ---------------------------------------------------------

OVUploadManager::OVUploadManager() : OVUploadManager(nullptr, nullptr) {}

// Both parameters may be null: node calls and analytics then fall back to their process-wide
// instances. userManager_ copies the parameters that apiManager_ and analytics_ move from, so it
// must be declared before them in the class, because declaration order decides the order of
// initialization.
OVUploadManager::OVUploadManager(std::shared_ptr<OrvantaAPI::TQAPIManagerProtocol> apiManager,
                                 std::shared_ptr<OVAnalytics> analytics)
    : uploadOperationQueue_(std::make_shared<OrvantaPlatform::OperationQueue>(kQueueName)),
      session_(OrvantaPlatform::URLSession::make(
          OrvantaPlatform::URLSessionConfiguration::defaultConfiguration())),
      userManager_(std::make_shared<OVUserManager>(apiManager, analytics)),
      apiManager_(std::move(apiManager)),
      analytics_(std::move(analytics)) {
  uploadOperationQueue_->setMaxConcurrentOperationCount(kMaxConcurrentOperations);
}

std::shared_ptr<OVAnalytics> OVUploadManager::analytics() const {
  // The shared instance is looked up at use, so constructing a manager without analytics does not
  // by itself create the tracker here.
  return analytics_ ? analytics_ : OVAnalytics::shared();
}

std::string OVUploadManager::homePageURL() {
  return "https://" + OrvantaSDK::OrvantaURLs::ORVANTA_HOST();
}

// Returns once the work is queued, and completion normally runs later from the upload's completion
// block. With an unusable album URL it runs at once, on the caller's thread, before this method
// returns. An empty completion is allowed.
void OVUploadManager::upload(const std::filesystem::path& filePath,
                             const std::string& parentNodeURI,
                             std::function<bool()> shouldStartUpload,
                             UploadCompletion completion) const {
  const std::string name = filePath.filename().string();
  consoleLine("Setting up upload for `" + name + "`.");
  analytics()->trackUpload(UploadAction::queueUpload, std::nullopt, 0);

  auto nodeURL = albumNodeURL();
  if (!nodeURL) {
    consoleLine(kInvalidDestinationGallery);
    analytics()->trackUpload(UploadAction::error, std::string(kInvalidDestinationGallery), 1);
    if (completion)
      completion(OrvantaPlatform::toError(UploadConfigurationError::invalidDestinationGallery));
    return;
  }
  enqueueUploadOperations(filePath, name, parentNodeURI, *nodeURL, std::move(shouldStartUpload),
                          std::move(completion));
}

void OVUploadManager::enqueueUploadOperations(const std::filesystem::path& filePath,
                                              const std::string& name,
                                              const std::string& parentNodeURI,
                                              const std::string& nodeURL,
                                              std::function<bool()> shouldStartUpload,
                                              UploadCompletion completion) const {
  std::shared_ptr<NodeCalls> nodeStore =
      apiManager_ ? std::make_shared<NodeCalls>(apiManager_) : NodeCalls::instance();
  auto createNode = std::make_shared<CreateNodeOperation>(
      parentNodeURI, nodeURL, OrvantaModel::NodeType::album, nullptr, true, kMaxChildrenPerNode,
      nodeStore, kCreateNodeOperationIdentifier, runConditions());
  createNode->setShouldStartMainBlock([shouldStartUpload = std::move(shouldStartUpload)] {
    return shouldStartUpload ? shouldStartUpload() : true;
  });

  auto fileUpload =
      FileUploadOperation::make(std::make_shared<OrvantaCore::FileURL>(filePath),
                                OrvantaUploading::makeUploadDestinationProvider(createNode), name,
                                session_, kFileUploadOperationIdentifier, runConditions());
  fileUpload->addDependency(createNode);
  fileUpload->setBeforeStartingMainBlock(
      [name] { consoleLine("Starting upload for `" + name + "`"); });

  // finishUpload. The block holds both operations until it has run; the
  // platform drops it after that.
  auto settle = [completion = std::move(completion)](Result<bool> outcome) {
    if (completion) completion(std::move(outcome));
  };
  fileUpload->setCompletionBlock([fileUpload, createNode, name, settle = std::move(settle),
                                  analytics = analytics()] {
    auto result = fileUpload->result();
    if (!result) {
      consoleLine("Upload " + name + " cancelled.");
      analytics->trackUpload(UploadAction::cancelled, std::nullopt, 0);
      settle(false);
      return;
    }
    if (!result->ok()) {
      ErrorPtr error = result->error();
      consoleLine("Upload " + name + " error: " + (error ? error->debugDescription() : "unknown"));
      analytics->trackUpload(UploadAction::error,
                             error ? error->localizedDescription() : std::string(),
                             error ? error->code : 0);
      // The node creation's own failure is what the user needs to hear about
      // a missing destination; it travels as the underlying error.
      auto nodeResult = createNode->result();
      if (error && !error->underlying &&
          OrvantaPlatform::isError(
              error, AbstractUploadOperation::OperationError::missingUploadDestination) &&
          nodeResult && !nodeResult->ok()) {
        auto detailed = std::make_shared<OrvantaPlatform::Error>(*error);
        detailed->underlying = nodeResult->error();
        error = detailed;
      }
      settle(error);
      return;
    }
    const auto& imageUri = (*result)->imageUri();
    consoleLine("Upload " + name + " completed: " + imageUri.value_or("(URI not found)"));
    analytics->trackUpload(UploadAction::complete, std::nullopt, 0);
    settle(true);
  });

  uploadOperationQueue_->addOperation(createNode);
  uploadOperationQueue_->addOperation(fileUpload);
}

// --- the publishing task ----------------------------------------------------------

namespace {

struct FileOutcome {
  std::string name;
  // True means uploaded, false means cancelled, and an error means failed.
  Result<bool> outcome;
};

// What the publish task tells the host's thread. Shared, so that a task that
// outlives the host's wait writes into live memory.
struct PublishRun {
  OrvantaPlatform::DispatchSemaphore done;
  std::mutex m;
  bool finished = false;
  unsigned long published = 0;
  bool cancelled = false;
  bool signInRejected = false;
  std::optional<std::string> firstFailure;
};

void runPublishTask(const std::shared_ptr<OVAXPlugin>& plugin,
                    const std::vector<std::filesystem::path>& files,
                    const AXFileHandlingPluginTaskPtr& task, const AXPublishingProgress& progress,
                    const std::shared_ptr<PublishRun>& run) {
  auto end = [&] {
    {
      std::lock_guard lock(run->m);
      run->finished = true;
    }
    run->done.signal();
  };

  auto root = plugin->userManager()->fetchRootURI();
  if (!root.ok()) {
    std::lock_guard lock(run->m);
    run->signInRejected =
        OrvantaPlatform::isError(root.error(), OVUserManager::UserError::signInRejected);
    run->firstFailure =
        "The account's root folder could not be fetched: " + describeFailure(root.error()) + ".";
  }
  if (!root.ok()) return end();

  const std::shared_ptr<OVUploadManager> manager = plugin->uploadManager();
  const std::string rootURI = *root;
  const unsigned long total = files.size();
  // Each file's child waits for its upload's completion without a thread of
  // its own, so the threads stay few however many files there are. Files
  // are set up in order as earlier ones end, kFilesInFlight at a time: enough
  // to keep the upload queue and the node-creation lock busy, while the
  // operations waiting in the queue, and the memory they hold, stay as many
  // whatever the number of files.
  OrvantaPlatform::TaskGroup<FileOutcome> group;
  std::size_t started = 0;
  auto startNextFile = [&] {
    const auto& file = files[started++];
    group.addTaskResumedLater([&](OrvantaPlatform::TaskContinuation<FileOutcome> child) {
      manager->upload(
          file, rootURI, [task] { return !task->cancelled(); },
          [child, name = file.filename().string()](Result<bool> outcome) {
            child.resume(FileOutcome{name, std::move(outcome)});
          });
    });
  };
  while (started < files.size() && started < kFilesInFlight) startNextFile();

  unsigned long count = 0;
  bool failed = false;
  while (auto next = group.next()) {
    // A failure cancels nothing that runs: the remaining files go on, as
    // children started at once would.
    if (started < files.size()) startNextFile();
    if (!next->outcome.ok()) {
      std::lock_guard lock(run->m);
      if (!failed) {
        run->firstFailure = next->name + ": " + describeFailure(next->outcome.error()) + ".";
        failed = true;
        group.cancelAll();
      }
      continue;
    }
    if (!*next->outcome) {
      std::lock_guard lock(run->m);
      run->cancelled = true;
      continue;
    }
    // After a failure the remaining uploads still run, and those that land
    // still count on the host's progress.
    ++count;
    {
      std::lock_guard lock(run->m);
      run->published = count;
    }
    if (progress)
      progress(task, count, total,
               "Publishing (" + std::to_string(count) + " of " + std::to_string(total) + ")");
  }
  end();
}

}  // namespace

Result<std::shared_ptr<AXPluginActionPublishResult>> OVUploadManager::startPublishingTask(
    const std::shared_ptr<OVAXPlugin>& plugin, const AXFileHandlingPluginTaskPtr& task,
    const AXPublishingProgress& progress) {
  if (!OrvantaCore::TQNetworking::token())
    return OVAXPluginError(OVAXPluginError::Case::notLoggedIn).toError();
  if (!task || !task->action() ||
      !task->action()->isEqualToPluginAction(*OVAXPlugin::publishAction()))
    return OVAXPluginError(OVAXPluginError::Case::invalidAction).toError();
  if (!task->files() || task->files()->empty())
    return OVAXPluginError(OVAXPluginError::Case::invalidTaskFiles).toError();

  std::vector<std::filesystem::path> files;
  for (const auto& path : *task->files()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    files.push_back(ec ? std::filesystem::path(path) : absolute);
  }
  const unsigned long total = files.size();

  plugin->analytics()->trackPublish(static_cast<long>(total));

  auto run = std::make_shared<PublishRun>();
  OrvantaPlatform::Task::detached(
      [plugin, files, task, progress, run] { runPublishTask(plugin, files, task, progress, run); });
  (void)run->done.waitFor(plugin->options().publishWait);

  std::lock_guard lock(run->m);
  if (run->finished && run->published == total && !run->firstFailure)
    return std::make_shared<AXPluginActionPublishResult>(homePageURL(), kPublishedMessage);

  std::string reason;
  OrvantaPlatform::ErrorPtr cause;
  if (run->signInRejected) {
    cause = OVAXPluginError(OVAXPluginError::Case::signInRejected).toError();
    reason = cause->localizedDescription() + " " + cause->localizedFailureReason().value_or("");
  } else if (run->firstFailure) {
    reason = *run->firstFailure;
  } else if (!run->finished) {
    reason = "Publishing did not finish in time; the remaining uploads go on in the background.";
  } else if (run->cancelled || task->cancelled()) {
    reason = "Publishing was cancelled.";
  } else {
    reason = "Not every file was uploaded.";
  }
  const unsigned long notPublished = total - std::min(run->published, total);
  return OVAXPluginError::publishingFailed(notPublished, total, std::move(reason), std::move(cause))
      .toError();
}

}  // namespace OrvantaAmbrelPlugin
