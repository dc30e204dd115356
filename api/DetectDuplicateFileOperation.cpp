/*
 * Runs a duplicate check in two asynchronous steps: first the file's MD5 digest, then a request to
 * the service. main() settles the container node and turns its id into the search scope, the
 * digest handler passes both on to checkForDuplicate(), and the answer finishes the operation. The
 * request is kept in request_ under m_, so that cancel() and prepareForRetry() can stop it from
 * other threads.
 */
#include "orvanta/api/DetectDuplicateFileOperation.h"

#include <utility>
#include <vector>

#include "orvanta/foundation/core/Logger.h"

namespace OrvantaAPI {

using OrvantaCore::APILogging;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Result;
using Outcome = Result<DuplicateCheckResult>;

ErrorPtr makeDetectDuplicateFileOperationError(DetectDuplicateFileOperation::OperationError error,
                                               ErrorPtr underlying) {
  using T = OrvantaPlatform::ErrorTraits<DetectDuplicateFileOperation::OperationError>;
  return OrvantaPlatform::makeError(std::string(T::domain()), T::code(error), std::nullopt,
                                    std::nullopt, {}, std::move(underlying));
}

// Uses new because the constructor is private and std::make_shared could not call it. The id is
// wrapped in an optional that always holds a value, even for an empty string, so main() never
// looks for a provider.
std::shared_ptr<DetectDuplicateFileOperation> DetectDuplicateFileOperation::make(
    std::string fileIdentifier, std::string filename,
    std::shared_ptr<OrvantaCore::FileMD5Provider> fileMD5Provider, std::string username,
    std::string nodeID, std::shared_ptr<TQAPIManagerProtocol> apiManager,
    OrvantaNetworking::AnyHashable operationIdentifier,
    OrvantaNetworking::RunnableConditions allowedConditions) {
  return std::shared_ptr<DetectDuplicateFileOperation>(new DetectDuplicateFileOperation(
      std::move(fileIdentifier), std::move(filename), std::move(fileMD5Provider),
      std::move(username), std::optional<std::string>(std::move(nodeID)), nullptr,
      std::move(apiManager), std::move(operationIdentifier), std::move(allowedConditions)));
}

// Leaves the id unset, which makes main() ask the provider.
std::shared_ptr<DetectDuplicateFileOperation> DetectDuplicateFileOperation::make(
    std::string fileIdentifier, std::string filename,
    std::shared_ptr<OrvantaCore::FileMD5Provider> fileMD5Provider, std::string username,
    std::shared_ptr<const OrvantaModel::NodeProvider> nodeProvider,
    std::shared_ptr<TQAPIManagerProtocol> apiManager,
    OrvantaNetworking::AnyHashable operationIdentifier,
    OrvantaNetworking::RunnableConditions allowedConditions) {
  return std::shared_ptr<DetectDuplicateFileOperation>(new DetectDuplicateFileOperation(
      std::move(fileIdentifier), std::move(filename), std::move(fileMD5Provider),
      std::move(username), std::nullopt, std::move(nodeProvider), std::move(apiManager),
      std::move(operationIdentifier), std::move(allowedConditions)));
}

DetectDuplicateFileOperation::DetectDuplicateFileOperation(
    std::string fileIdentifier, std::string filename,
    std::shared_ptr<OrvantaCore::FileMD5Provider> fileMD5Provider, std::string username,
    std::optional<std::string> nodeID,
    std::shared_ptr<const OrvantaModel::NodeProvider> nodeProvider,
    std::shared_ptr<TQAPIManagerProtocol> apiManager,
    OrvantaNetworking::AnyHashable operationIdentifier,
    OrvantaNetworking::RunnableConditions allowedConditions)
    : NetworkOperationBase(std::move(operationIdentifier), std::move(allowedConditions)),
      apiManager_(std::move(apiManager)),
      containerNodeID_(std::move(nodeID)),
      containerNodeProvider_(std::move(nodeProvider)),
      fileIdentifier_(std::move(fileIdentifier)),
      fileMD5Provider_(std::move(fileMD5Provider)),
      filename_(std::move(filename)),
      username_(std::move(username)) {}

void DetectDuplicateFileOperation::main() {
  // A given id wins. The provider is asked only now, not at construction, so it can be an
  // operation that runs earlier: CreateNodeOperation, for one, returns null from node() until it
  // has succeeded. A null node ends in missingContainerNode.
  std::optional<std::string> nodeID = containerNodeID_;
  if (!nodeID && containerNodeProvider_) {
    if (OrvantaModel::NodePtr node = containerNodeProvider_->node()) nodeID = node->nodeID();
  }
  if (!nodeID) {
    OrvantaCore::log().error(APILogging::detectDuplicateOperation,
                             "Missing node for duplicate file check.");
    finishWithResult(
        Outcome(makeDetectDuplicateFileOperationError(OperationError::missingContainerNode)));
    return;
  }
  const std::string searchScope =
      TQAPI::buildURI(TQAPIEndpoint::node, std::vector<std::string>{*nodeID});

  if (!fileMD5Provider_) {
    // Nothing to ask: no digest can come.
    OrvantaCore::log().error(APILogging::detectDuplicateOperation,
                             "Error retrieving MD5 for duplicate file check.");
    finishWithResult(Outcome(makeDetectDuplicateFileOperationError(OperationError::missingMD5)));
    return;
  }
  // The strong pointer keeps the operation alive until the digest arrives, even if its other
  // owners let go. shared_from_this() needs an existing shared_ptr owner, which make() provides.
  auto self = std::static_pointer_cast<DetectDuplicateFileOperation>(shared_from_this());
  fileMD5Provider_->getFileMD5([self, searchScope](Result<std::string> md5) {
    if (!md5) {
      OrvantaCore::log().error(APILogging::detectDuplicateOperation,
                               "Error retrieving MD5 for duplicate file check.");
      self->storeResultAndFinish(
          Outcome(makeDetectDuplicateFileOperationError(OperationError::missingMD5, md5.error())));
      return;
    }
    OrvantaCore::log().debug(APILogging::detectDuplicateOperation,
                             "Checking for duplicate file: %@", self->fileIdentifier_);
    self->checkForDuplicate(*md5, searchScope);
  });
}

void DetectDuplicateFileOperation::checkForDuplicate(const std::string& md5,
                                                     const std::string& searchScope) {
  // Weak, unlike the digest handler's pointer: the operation holds the request, and a strong
  // pointer in the request's handler could make the two keep each other alive. If the operation is
  // gone by the time the answer comes, the answer is dropped.
  std::weak_ptr<DetectDuplicateFileOperation> weak =
      std::static_pointer_cast<DetectDuplicateFileOperation>(shared_from_this());
  auto request =
      TQAPI::checkForDuplicateFile(fileIdentifier_, filename_, md5, username_, searchScope,
                                   apiManager_, [weak](const Outcome& outcome) {
                                     auto operation = weak.lock();
                                     // cancel() has already finished a cancelled operation, so the
                                     // answer must not finish it a second time.
                                     if (!operation || operation->isCancelled()) return;
                                     operation->finishWithResult(outcome);
                                   });
  std::lock_guard lock(m_);
  request_ = std::move(request);
}

void DetectDuplicateFileOperation::cancel() {
  // Comes first, so that the cancelled flag is already set if cancelling the request below makes
  // its handler run. That handler then drops the outcome.
  AsynchronousOperation::cancel();
  // An operation that has not started or is already finished has nothing to stop and must not be
  // finished here.
  if (state() != OperationState::executing) return;
  TQAPIRequestPtr pending;
  {
    std::lock_guard lock(m_);
    pending = request_;
  }
  // Called outside the lock, so whatever the cancel sets off can take m_ itself.
  if (pending) pending->cancel();
  finish();
}

void DetectDuplicateFileOperation::prepareForRetry() {
  TQAPIRequestPtr pending;
  {
    std::lock_guard lock(m_);
    // Takes the request out instead of copying it as cancel() does, so a cancel during the next
    // run cannot reach the old request.
    pending = std::move(request_);
    request_.reset();
  }
  if (pending) pending->cancel();
  resetRetryCounters();
  // The old result goes before finish(), so code that reacts to the finish does not find it. The
  // ready state is set last, because finish() would otherwise replace it.
  clearResult();
  finish();
  setState(OperationState::ready);
}

}  // namespace OrvantaAPI
