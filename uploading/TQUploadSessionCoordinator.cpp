#include "orvanta/uploading/TQUploadSessionCoordinator.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "orvanta/foundation/core/FileURL.h"
#include "orvanta/foundation/core/Logger.h"
#include "orvanta/foundation/core/TQSystemUtils.h"
#include "orvanta/uploading/QueueBackgroundUploadOperation.h"
#include "orvanta/uploading/UploadDestination.h"

namespace OrvantaUploading {

using OrvantaCore::UploadLogging;
using Operation = QueueBackgroundUploadOperation;

const std::string& TQUploadSessionCoordinator::sessionName() {
  // The local static is initialised once, even with several threads calling, and the returned
  // reference stays valid for later callers.
  static const std::string name = OrvantaCore::TQSystemUtils::mainBundleIdentifier() + ".uploading";
  return name;
}

TQUploadSessionCoordinator::TQUploadSessionCoordinator(
    std::shared_ptr<TQUploadingItemProvider> itemProvider,
    std::shared_ptr<OrvantaNetworking::NetworkManager> networkManager,
    std::shared_ptr<BackgroundUploadSessionManager> sessionManager)
    : itemProvider_(std::move(itemProvider)),
      networkManager_(std::move(networkManager)),
      sessionMgr_(std::move(sessionManager)),
      uploadQueue_(OrvantaPlatform::DispatchQueue::makeSerial(kQueueLabel)) {}

std::shared_ptr<TQUploadSessionCoordinator> TQUploadSessionCoordinator::make(
    std::shared_ptr<TQUploadingItemProvider> itemProvider,
    std::shared_ptr<OrvantaNetworking::NetworkManager> networkManager,
    std::shared_ptr<BackgroundUploadSessionManager> sessionManager) {
  // The constructor is private, so std::make_shared cannot reach it. The shared_ptr must exist
  // before the delegate is set below and before scheduleUpload() calls shared_from_this().
  std::shared_ptr<TQUploadSessionCoordinator> coordinator(new TQUploadSessionCoordinator(
      std::move(itemProvider), std::move(networkManager), std::move(sessionManager)));
  if (!coordinator->sessionMgr_) {
    auto config = BackgroundUploadSessionManager::createBackgroundSessionConfig(sessionName());
    config.sharedContainerIdentifier =
        "group." + OrvantaCore::TQSystemUtils::mainBundleIdentifier();
    coordinator->sessionMgr_ = BackgroundUploadSessionManager::make({}, std::move(config));
  }
  // Also for a manager handed in, whose reports would otherwise go nowhere.
  coordinator->sessionMgr_->setDelegate(coordinator);
  return coordinator;
}

std::shared_ptr<TQUploadSessionCoordinatorDelegate> TQUploadSessionCoordinator::delegate() const {
  std::lock_guard lock(m_);
  // Returns a strong reference, or null once the delegate is gone, so callers test it. They call
  // the delegate after m_ is released, which lets it use state() or setDelegate() without a
  // deadlock.
  return delegate_.lock();
}

void TQUploadSessionCoordinator::setDelegate(
    std::weak_ptr<TQUploadSessionCoordinatorDelegate> delegate) {
  std::lock_guard lock(m_);
  delegate_ = std::move(delegate);
}

TQUploadSessionCoordinator::State TQUploadSessionCoordinator::state() const {
  std::lock_guard lock(m_);
  return state_;
}

std::vector<std::shared_ptr<Operation>> TQUploadSessionCoordinator::operationsBeforeHandOver()
    const {
  auto operations = networkManager_->operations<Operation>(
      Operation::kIdentifier, OrvantaNetworking::AnyHashable(sessionName()));
  // The manager can still hold operations whose upload has moved on to the session. They are
  // dropped here, because the session's task table covers those uploads.
  std::erase_if(operations, [](const auto& op) { return op->handedOver(); });
  return operations;
}

int TQUploadSessionCoordinator::uploadsInFlight() const {
  // Operations first: a task enters the table before its operation counts
  // as having handed it over, so a live upload is never missed.
  const auto operations = operationsBeforeHandOver();
  // An upload handed over between the two reads is counted in both, so the number can be one too
  // high for a moment. Two waiting operations and three tasks give 5.
  return static_cast<int>(operations.size()) + sessionMgr_->taskCount();
}

void TQUploadSessionCoordinator::scheduleUpload(const TQUploadingItemPtr& item) {
  uploadQueue_->sync([&] {
    const std::string identifier = item->uploadIdentifier();
    const auto operations = operationsBeforeHandOver();
    const bool scheduled = std::any_of(operations.begin(), operations.end(), [&](const auto& op) {
      return op->uploadIdentifier() == identifier;
    });
    if (scheduled || sessionMgr_->hasTask(identifier)) {
      OrvantaCore::log().debug(UploadLogging::tqUploading, "Upload for %@ already exist.",
                               item->destinationFilename());
      return;
    }
    const auto path = item->filePath();
    std::error_code ec;
    if (path && std::filesystem::exists(*path, ec)) {
      auto op = Operation::make(
          std::make_shared<OrvantaCore::FileURL>(*path),
          std::make_shared<UploadDestination>(UploadDestination::album(item->destinationUri())),
          item->destinationFilename(), sessionMgr_, identifier, sessionName(),
          OrvantaNetworking::RunnableConditions::alwaysRun());
      op->setQueuePriority(OrvantaPlatform::Operation::QueuePriority::High);
      if (state() == State::suspended) op->setDelayOperationStart(true);
      op->setBeforeStartingMainBlock([self = shared_from_this(), item] {
        if (auto d = self->delegate()) d->willStartUpload(item);
      });
      std::weak_ptr<TQUploadSessionCoordinator> weakSelf = weak_from_this();
      std::weak_ptr<Operation> weakOp = op;
      op->setCompletionBlock([weakSelf, weakOp, item] {
        auto self = weakSelf.lock();
        auto finished = weakOp.lock();
        if (self && finished) self->reportUnhandedOver(*finished, item);
      });
      networkManager_->add(op);
      return;
    }
    if (auto d = delegate()) {
      auto missing = OrvantaPlatform::makeError(OrvantaPlatform::Error::kCocoaErrorDomain, 0,
                                                "Upload file missing.");
      d->didCompleteUpload(item, makeUploadResponse(std::nullopt, missing));
    }
  });
}

void TQUploadSessionCoordinator::reportUnhandedOver(const Operation& operation,
                                                    const TQUploadingItemPtr& item) {
  // Once a task exists, the session reports the upload's end; reporting here too would complete
  // the item twice.
  if (operation.handedOver()) return;
  auto result = operation.result();
  // An operation that ended without a result is reported as cancelled. Otherwise the error it
  // finished with is passed on, such as a missing destination or file.
  OrvantaPlatform::ErrorPtr error =
      result ? result->error()
             : OrvantaPlatform::makeError(OrvantaPlatform::Error::kURLErrorDomain,
                                          OrvantaPlatform::URLError::kCancelled, "cancelled");
  if (auto d = delegate()) d->didCompleteUpload(item, makeUploadResponse(std::nullopt, error));
}

void TQUploadSessionCoordinator::cancelBackgroundUpload(const std::string& identifier) {
  uploadQueue_->sync([&] {
    networkManager_->cancel<Operation>(Operation::kIdentifier, [&identifier](Operation& op) {
      const auto info = op.info();
      const std::string* tag = info.asString();
      return tag && *tag == sessionName() && op.uploadIdentifier() == identifier;
    });
    // The manager cancels later, on its own queue; cancelled here and now, an
    // operation hands nothing over from this point, so whatever was handed
    // over is in the session's table below. A delayed start is cleared, so
    // that the operation can finish as cancelled.
    for (const auto& op : networkManager_->operations<Operation>(
             Operation::kIdentifier, OrvantaNetworking::AnyHashable(sessionName()))) {
      if (op->uploadIdentifier() != identifier) continue;
      // Cancelled before the delay is cleared; in the other order the queue could start the
      // operation and hand the upload over.
      op->cancel();
      op->resumeDelayedStart();
    }
    sessionMgr_->cancelTask(identifier);
  });
}

void TQUploadSessionCoordinator::suspendUploads() {
  uploadQueue_->sync([&] {
    {
      // An upload scheduled before this block gets its delay from the loop below, and one
      // scheduled after it finds the suspended state. The inner scope releases m_ before the
      // manager and the session are called.
      std::lock_guard lock(m_);
      state_ = State::suspended;
    }
    for (const auto& op : networkManager_->operations<Operation>(
             Operation::kIdentifier, OrvantaNetworking::AnyHashable(sessionName()))) {
      op->setDelayOperationStart(true);
    }
    sessionMgr_->pauseAllTasks();
  });
}

void TQUploadSessionCoordinator::resumeUploads() {
  uploadQueue_->sync([&] {
    sessionMgr_->resumeAllTasks();
    // Clearing the delay alone would leave an operation the queue already
    // holds unstarted.
    for (const auto& op : networkManager_->operations<Operation>(
             Operation::kIdentifier, OrvantaNetworking::AnyHashable(sessionName()))) {
      op->resumeDelayedStart();
    }
    // The state changes last, so state() still says suspended while tasks and operations are being
    // resumed. Nothing can be scheduled in between, as that needs this queue.
    std::lock_guard lock(m_);
    state_ = State::active;
  });
}

TQUploadingItemPtr TQUploadSessionCoordinator::resolve(const std::string& identifier) const {
  if (itemProvider_) {
    auto item = itemProvider_->uploadingItem(identifier);
    // A failed lookup and a lookup that yields a null item both count as unresolved.
    if (item && *item) return *item;
  }
  OrvantaCore::log().error(UploadLogging::tqUploading,
                           "Failed to resolve item for upload identifier: %@", identifier);
  return nullptr;
}

void TQUploadSessionCoordinator::sessionManager(BackgroundUploadSessionManager&,
                                                const std::string& identifier,
                                                std::int64_t totalBytesSent,
                                                std::int64_t totalBytesExpected) {
  // Session reports carry just an identifier, so the item is looked up for each one, without going
  // through the serial queue. A report whose item cannot be resolved is logged and dropped.
  auto item = resolve(identifier);
  if (!item) return;
  if (auto d = delegate()) d->didProgressUpload(item, totalBytesSent, totalBytesExpected);
}

void TQUploadSessionCoordinator::sessionManager(BackgroundUploadSessionManager&,
                                                const std::string& identifier,
                                                const UploadResponse& response) {
  // The session's response is passed on unchanged, whether the upload succeeded or failed. Unlike
  // reportUnhandedOver(), which already has its item, this path depends on the provider still
  // knowing the identifier when the upload ends.
  auto item = resolve(identifier);
  if (!item) return;
  if (auto d = delegate()) d->didCompleteUpload(item, response);
}

}  // namespace OrvantaUploading
