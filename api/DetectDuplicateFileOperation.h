#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvanta/api/TQAPI.h"
#include "orvanta/api/TQAPIManager.h"
#include "orvanta/foundation/core/FileMD5Provider.h"
#include "orvanta/foundation/networking/NetworkOperationBase.h"
#include "orvanta/foundation/networking/ResultOperation.h"
#include "orvanta/foundation/networking/RunnableConditions.h"
#include "orvanta/model/Node.h"
#include "orvanta/platform/base/Error.h"

namespace OrvantaAPI {

// Asks the service whether the user already has a file, known by its MD5
// digest and its name, among the images below a container node: the node of
// the id given, or else the provider's node when the operation runs.
//
// A cancel while the request is in flight cancels it and finishes the
// operation without a result; its answer is then ignored. A cancel while the
// digest is being made finishes at once; a digest that comes later still
// sends the check (its answer ignored), and a digest failure that comes
// later is still stored as the result.
//
// Made only by make(), in a shared_ptr: the digest's handler holds it until
// the digest arrives.
class DetectDuplicateFileOperation
    : public OrvantaNetworking::ResultOperation<DuplicateCheckResult>,
      public OrvantaNetworking::NetworkOperationBase {
 public:
  static constexpr const char* kIdentifier = "DetectDuplicateFileOperation";

  enum class OperationError {
    // The digest provider failed; its error is the underlying error.
    missingMD5,
    missingContainerNode,
  };

  // apiManager: null means the shared manager.
  static std::shared_ptr<DetectDuplicateFileOperation> make(
      std::string fileIdentifier, std::string filename,
      std::shared_ptr<OrvantaCore::FileMD5Provider> fileMD5Provider, std::string username,
      std::string nodeID, std::shared_ptr<TQAPIManagerProtocol> apiManager,
      OrvantaNetworking::AnyHashable operationIdentifier,
      OrvantaNetworking::RunnableConditions allowedConditions);
  static std::shared_ptr<DetectDuplicateFileOperation> make(
      std::string fileIdentifier, std::string filename,
      std::shared_ptr<OrvantaCore::FileMD5Provider> fileMD5Provider, std::string username,
      std::shared_ptr<const OrvantaModel::NodeProvider> nodeProvider,
      std::shared_ptr<TQAPIManagerProtocol> apiManager,
      OrvantaNetworking::AnyHashable operationIdentifier,
      OrvantaNetworking::RunnableConditions allowedConditions);

  const std::string& fileIdentifier() const { return fileIdentifier_; }
  const std::string& filename() const { return filename_; }
  const std::string& username() const { return username_; }
  const std::optional<std::string>& containerNodeID() const { return containerNodeID_; }

  std::string identifier() const override { return kIdentifier; }
  // Cancels the request in flight, resets the counters and the result
  // (finishing the run if it has not finished) and makes the operation ready
  // again.
  void prepareForRetry() override;

  void main() override;
  void cancel() override;

 private:
  DetectDuplicateFileOperation(std::string fileIdentifier, std::string filename,
                               std::shared_ptr<OrvantaCore::FileMD5Provider> fileMD5Provider,
                               std::string username, std::optional<std::string> nodeID,
                               std::shared_ptr<const OrvantaModel::NodeProvider> nodeProvider,
                               std::shared_ptr<TQAPIManagerProtocol> apiManager,
                               OrvantaNetworking::AnyHashable operationIdentifier,
                               OrvantaNetworking::RunnableConditions allowedConditions);

  void checkForDuplicate(const std::string& md5, const std::string& searchScope);

  const std::shared_ptr<TQAPIManagerProtocol> apiManager_;
  const std::optional<std::string> containerNodeID_;
  const std::shared_ptr<const OrvantaModel::NodeProvider> containerNodeProvider_;
  const std::string fileIdentifier_;
  const std::shared_ptr<OrvantaCore::FileMD5Provider> fileMD5Provider_;
  const std::string filename_;
  const std::string username_;

  // Written where the digest arrives, read by cancel() and prepareForRetry().
  mutable std::mutex m_;
  TQAPIRequestPtr request_;
};

// The error of a case; missingMD5 carries the provider's error as the
// underlying error. The cases carry no text of their own.
OrvantaPlatform::ErrorPtr makeDetectDuplicateFileOperationError(
    DetectDuplicateFileOperation::OperationError error, OrvantaPlatform::ErrorPtr underlying = {});

}  // namespace OrvantaAPI

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaAPI::DetectDuplicateFileOperation::OperationError> {
  static constexpr std::string_view domain() {
    return "OrvantaAPI.DetectDuplicateFileOperation.OperationError";
  }
  static long code(OrvantaAPI::DetectDuplicateFileOperation::OperationError e) {
    return static_cast<long>(e);
  }
  static std::optional<std::string> description(
      OrvantaAPI::DetectDuplicateFileOperation::OperationError) {
    return std::nullopt;
  }
};
