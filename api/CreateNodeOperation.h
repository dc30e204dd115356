#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/foundation/networking/NetworkOperationBase.h"
#include "orvanta/foundation/networking/ResultOperation.h"
#include "orvanta/foundation/networking/RunnableConditions.h"
#include "orvanta/model/Node.h"
#include "orvanta/model/NodeType.h"
#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"

namespace OrvantaAPI {

// Turns a path component and an overflow number (1 for the node itself, 2
// for its first overflow sibling, ...) into display and URL names.
class NodeNameCoverter {
 public:
  virtual ~NodeNameCoverter() = default;
  virtual std::string folderName(const std::string& name, int overflow) const = 0;
  virtual std::string folderURLName(const std::string& name, int overflow) const = 0;
  virtual std::string galleryName(const std::string& name, int overflow) const = 0;
  virtual std::string galleryURLName(const std::string& name, int overflow) const = 0;
};

// "Name", then "Name (02)"; URL names "Name", then "Name-02".
class DefaultNodeNameConverter : public NodeNameCoverter {
 public:
  DefaultNodeNameConverter() = default;
  std::string folderName(const std::string& name, int overflow) const override;
  std::string folderURLName(const std::string& name, int overflow) const override;
  std::string galleryName(const std::string& name, int overflow) const override;
  std::string galleryURLName(const std::string& name, int overflow) const override;
};

// Makes sure that a path of nodes exists under a root node and yields the
// last one: a folder for every path component but the last, a node of the
// requested type for the last. With overflow handling, a node holding
// maxChildrenPerNode children or more gets an overflow sibling that takes its
// place. Every node call goes through the store's waiting forms.
//
// The walks of all operations in the process run one after another behind
// the node-creation lock. A maxChildrenPerNode below 1, or a node path whose
// escapes do not decode, fails with NetworkError.invalidParameter.
//
// Keep the operation in a shared_ptr (an operation queue does).
class CreateNodeOperation : public OrvantaNetworking::ResultOperation<OrvantaModel::NodePtr>,
                            public OrvantaNetworking::NetworkOperationBase,
                            public OrvantaModel::NodeProvider {
 public:
  static constexpr const char* kIdentifier = "CreateGalleryOperation";
  static constexpr std::chrono::seconds kDefaultLockTimeout{600};

  enum class OperationError {
    errorCreatingNode,
    errorFetchingNode,
    cancelled,
    missingChildCount,
    timeoutWaitingForLock,
    unexpectedState,
  };

  using NodeCallback = std::function<void(const OrvantaModel::NodePtr&)>;
  using OverflowCallback = std::function<void(int)>;

  // nodeURL: a relative URL whose "/"-separated, percent-encoded segments
  // name the nodes, outermost first (e.g. "Published%20from%20Ambrel").
  // nameConverter: null means DefaultNodeNameConverter.
  template <class Store>
  requires std::derived_from<Store, OrvantaModel::NodeCreator> &&
      std::derived_from<Store, OrvantaModel::NodeFetcher>
      CreateNodeOperation(std::string parentNodeURI, std::string nodeURL,
                          OrvantaModel::NodeType nodeType,
                          std::shared_ptr<const NodeNameCoverter> nameConverter,
                          bool handleOverflow, int maxChildrenPerNode,
                          std::shared_ptr<Store> nodeStore,
                          OrvantaNetworking::AnyHashable operationIdentifier,
                          OrvantaNetworking::RunnableConditions allowedCondition)
      : CreateNodeOperation(std::move(parentNodeURI), std::move(nodeURL), nodeType,
                            std::move(nameConverter), handleOverflow, maxChildrenPerNode,
                            std::shared_ptr<OrvantaModel::NodeCreator>(nodeStore),
                            std::shared_ptr<OrvantaModel::NodeFetcher>(nodeStore),
                            std::move(operationIdentifier), std::move(allowedCondition)) {}

  CreateNodeOperation(std::string parentNodeURI, std::string nodeURL,
                      OrvantaModel::NodeType nodeType,
                      std::shared_ptr<const NodeNameCoverter> nameConverter, bool handleOverflow,
                      int maxChildrenPerNode, std::shared_ptr<OrvantaModel::NodeCreator> creator,
                      std::shared_ptr<OrvantaModel::NodeFetcher> fetcher,
                      OrvantaNetworking::AnyHashable operationIdentifier,
                      OrvantaNetworking::RunnableConditions allowedCondition);

  // The process-wide node-creation lock, a semaphore of one.
  static OrvantaPlatform::DispatchSemaphore& nodeCreationLock();

  // How long main() waits for the lock; set before the operation starts.
  std::chrono::steady_clock::duration lockTimeout() const;
  void setLockTimeout(std::chrono::steady_clock::duration timeout);

  // Called on the walking thread after each folder or album was created or
  // found, and with the new number when a full node gets an overflow sibling.
  void setDidCreateNewFolder(NodeCallback callback);
  void setDidCreateNewGallery(NodeCallback callback);
  void setDidEncounterOverflow(OverflowCallback callback);

  const std::string& rootNodeURI() const { return rootNodeURI_; }
  const std::string& nodeURL() const { return nodeURL_; }
  OrvantaModel::NodeType finalNodeType() const { return finalNodeType_; }
  bool handleOverflow() const { return handleOverflow_; }
  int maxChildrenPerNode() const { return maxChildrenPerNode_; }

  // The success node, else null.
  OrvantaModel::NodePtr node() const override;

  std::string identifier() const override { return kIdentifier; }
  // Resets the counters only; the result and the state stay.
  void prepareForRetry() override;

  void main() override;
  void cancel() override;

 private:
  struct NodeToBeCreated;

  void createNodes();
  OrvantaPlatform::Result<std::int64_t> fetchChildCount(const OrvantaModel::Node& node);
  void fail(OrvantaPlatform::ErrorPtr error);

  const std::string rootNodeURI_;
  const std::string nodeURL_;
  const OrvantaModel::NodeType finalNodeType_;
  const std::shared_ptr<const NodeNameCoverter> nameConverter_;
  const bool handleOverflow_;
  const int maxChildrenPerNode_;
  const std::shared_ptr<OrvantaModel::NodeCreator> creator_;
  const std::shared_ptr<OrvantaModel::NodeFetcher> fetcher_;

  mutable std::mutex m_;
  NodeCallback didCreateNewFolder_;
  NodeCallback didCreateNewGallery_;
  OverflowCallback didEncounterOverflow_;
  std::chrono::steady_clock::duration lockTimeout_ = kDefaultLockTimeout;
};

std::string_view errorDescription(CreateNodeOperation::OperationError error);

// The error of a case; the store's error of errorCreatingNode and
// errorFetchingNode travels as the underlying error.
OrvantaPlatform::ErrorPtr makeCreateNodeOperationError(CreateNodeOperation::OperationError error,
                                                       OrvantaPlatform::ErrorPtr storeError = {});

}  // namespace OrvantaAPI

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaAPI::CreateNodeOperation::OperationError> {
  static constexpr std::string_view domain() {
    return "OrvantaAPI.CreateNodeOperation.OperationError";
  }
  static long code(OrvantaAPI::CreateNodeOperation::OperationError e) {
    return static_cast<long>(e);
  }
  static std::optional<std::string> description(OrvantaAPI::CreateNodeOperation::OperationError e) {
    return std::string(OrvantaAPI::errorDescription(e));
  }
};
