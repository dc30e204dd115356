/*
 * Walks a decoded node path from the outside in, asking the store for one node per segment and
 * handing each folder's URI on as the parent of the next. main() checks the input, takes the
 * process-wide lock and runs createNodes(), which works through a list of entries that grows while
 * it is read: a full node puts a further entry of the same name right behind itself. Failures go
 * through fail(), and success stores the last node created, which node() then hands out. The mutex
 * m_ guards the callbacks and the lock timeout.
 */
#include "orvanta/api/CreateNodeOperation.h"

#include <cstdio>
#include <utility>

#include "orvanta/api/TQAPI.h"
#include "orvanta/foundation/core/Logger.h"
#include "orvanta/foundation/networking/NetworkError.h"
#include "orvanta/platform/net/URL.h"

namespace OrvantaAPI {

using OrvantaCore::APILogging;
using OrvantaModel::NodePtr;
using OrvantaModel::NodeType;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Result;

namespace {

// The format must take exactly one int. Two digits are a minimum, not a limit: "(%02d)" gives
// "(02)" for 2 and "(100)" for 100.
std::string overflowSuffix(const char* format, int overflow) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, overflow);
  return buffer;
}

// The decoded segments of a relative URL's path; nothing when an escape is
// malformed.
std::optional<std::vector<std::string>> pathComponents(std::string_view url) {
  // The query and fragment are cut off before decoding, so an escaped "?" or "#" stays part of a
  // name. Splitting before decoding does the same for an escaped "/".
  url = url.substr(0, url.find_first_of("?#"));
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= url.size()) {
    std::size_t end = url.find('/', start);
    if (end == std::string_view::npos) end = url.size();
    // Empty segments are skipped: "/a//b/" yields "a" and "b". An empty path yields an empty list,
    // which is not the same as the nullopt of a bad escape.
    if (end > start) {
      auto decoded = OrvantaPlatform::percentDecode(url.substr(start, end - start));
      if (!decoded) return std::nullopt;
      components.push_back(std::move(*decoded));
    }
    start = end + 1;
  }
  return components;
}

// Serves the log text only. Names are joined in decoded form, so a "/" inside a name looks like a
// separator here.
std::string joined(const std::vector<std::string>& components) {
  std::string path;
  for (const auto& c : components) {
    if (!path.empty()) path += "/";
    path += c;
  }
  return path;
}

}  // namespace

// ---------------------------------------------------------------------------
// DefaultNodeNameConverter

std::string DefaultNodeNameConverter::folderName(const std::string& name, int overflow) const {
  return overflow < 2 ? name : name + " " + overflowSuffix("(%02d)", overflow);
}

std::string DefaultNodeNameConverter::folderURLName(const std::string& name, int overflow) const {
  // The number is added after the URL name is generated, so the "-02" does not pass through
  // generateUrlName().
  std::string urlName = TQAPI::generateUrlName(name);
  return overflow < 2 ? urlName : urlName + "-" + overflowSuffix("%02d", overflow);
}

std::string DefaultNodeNameConverter::galleryName(const std::string& name, int overflow) const {
  return folderName(name, overflow);
}

std::string DefaultNodeNameConverter::galleryURLName(const std::string& name, int overflow) const {
  return folderURLName(name, overflow);
}

// ---------------------------------------------------------------------------
// Errors

std::string_view errorDescription(CreateNodeOperation::OperationError error) {
  using E = CreateNodeOperation::OperationError;
  switch (error) {
    case E::errorCreatingNode:
      return "Failed to create a node for the path provided.";
    case E::errorFetchingNode:
      return "Failed to fetch a created node.";
    case E::cancelled:
      return "Node(s) creation was cancelled.";
    case E::missingChildCount:
      return "Node does not have information on how many child it has.";
    case E::timeoutWaitingForLock:
      return "Couldn't obtain the lock to create the requested node(s).";
    case E::unexpectedState:
      return "Encountered an unexpected state while creating the requested node(s).";
  }
  // Reached only by a value outside the enum, since each case above returns. ErrorTraits then
  // passes on an empty description.
  return {};
}

ErrorPtr makeCreateNodeOperationError(CreateNodeOperation::OperationError error,
                                      ErrorPtr storeError) {
  using T = OrvantaPlatform::ErrorTraits<CreateNodeOperation::OperationError>;
  return OrvantaPlatform::makeError(std::string(T::domain()), T::code(error), T::description(error),
                                    {}, {}, std::move(storeError));
}

// ---------------------------------------------------------------------------
// CreateNodeOperation

struct CreateNodeOperation::NodeToBeCreated {
  NodeType type;
  // Stays the plain path segment for overflow siblings too. The converter adds the number each
  // time, so the third node is "Trips (03)" and not "Trips (02) (03)".
  std::string name;
  int overflow;
};

CreateNodeOperation::CreateNodeOperation(std::string parentNodeURI, std::string nodeURL,
                                         NodeType nodeType,
                                         std::shared_ptr<const NodeNameCoverter> nameConverter,
                                         bool handleOverflow, int maxChildrenPerNode,
                                         std::shared_ptr<OrvantaModel::NodeCreator> creator,
                                         std::shared_ptr<OrvantaModel::NodeFetcher> fetcher,
                                         OrvantaNetworking::AnyHashable operationIdentifier,
                                         OrvantaNetworking::RunnableConditions allowedCondition)
    : NetworkOperationBase(std::move(operationIdentifier), std::move(allowedCondition)),
      rootNodeURI_(std::move(parentNodeURI)),
      nodeURL_(std::move(nodeURL)),
      finalNodeType_(nodeType),
      nameConverter_(nameConverter ? std::move(nameConverter)
                                   : std::make_shared<const DefaultNodeNameConverter>()),
      handleOverflow_(handleOverflow),
      maxChildrenPerNode_(maxChildrenPerNode),
      creator_(std::move(creator)),
      fetcher_(std::move(fetcher)) {}

OrvantaPlatform::DispatchSemaphore& CreateNodeOperation::nodeCreationLock() {
  // Created on first use, which the language makes thread-safe, and never deleted, so operations
  // still running while the process exits can use it.
  static auto* lock = new OrvantaPlatform::DispatchSemaphore(1);
  return *lock;
}

std::chrono::steady_clock::duration CreateNodeOperation::lockTimeout() const {
  std::lock_guard lock(m_);
  return lockTimeout_;
}

void CreateNodeOperation::setLockTimeout(std::chrono::steady_clock::duration timeout) {
  std::lock_guard lock(m_);
  lockTimeout_ = timeout;
}

void CreateNodeOperation::setDidCreateNewFolder(NodeCallback callback) {
  std::lock_guard lock(m_);
  didCreateNewFolder_ = std::move(callback);
}

void CreateNodeOperation::setDidCreateNewGallery(NodeCallback callback) {
  std::lock_guard lock(m_);
  didCreateNewGallery_ = std::move(callback);
}

void CreateNodeOperation::setDidEncounterOverflow(OverflowCallback callback) {
  std::lock_guard lock(m_);
  didEncounterOverflow_ = std::move(callback);
}

NodePtr CreateNodeOperation::node() const {
  auto outcome = result();
  return outcome && outcome->ok() ? outcome->value() : nullptr;
}

void CreateNodeOperation::prepareForRetry() {
  resetRetryCounters();
}

void CreateNodeOperation::fail(ErrorPtr error) {
  finishWithResult(Result<NodePtr>(std::move(error)));
}

void CreateNodeOperation::main() {
  // Checked before the lock, so bad input fails without waiting. The limit must be at least 1:
  // with 0, even an empty node would count as full and overflow handling would add siblings
  // without end.
  if (maxChildrenPerNode_ < 1 || !pathComponents(nodeURL_)) {
    OrvantaCore::log().error(APILogging::createNodeOperation,
                             "Invalid node path or child limit for node creation: [%@] %d",
                             nodeURL_, maxChildrenPerNode_);
    fail(OrvantaPlatform::toError(OrvantaNetworking::NetworkError::invalidParameter));
    return;
  }
  auto& lock = nodeCreationLock();
  if (!lock.waitFor(lockTimeout())) {
    // Not obtained, so not ours to release.
    fail(makeCreateNodeOperationError(OperationError::timeoutWaitingForLock));
    return;
  }
  // Every return in createNodes() leads back here, so a single signal() matches the successful
  // wait. The operation has its result before the lock is released.
  createNodes();
  lock.signal();
}

void CreateNodeOperation::cancel() {
  AsynchronousOperation::cancel();
  // Finishes the operation at once, but does not interrupt a store call or a wait for the lock.
  // The walk notices the cancel when it next starts an entry, and nodes already created stay in
  // the store.
  if (state() == OperationState::executing) finish();
}

// Fetches the node again by its URI and reads the count from that answer, not from the node passed
// in. Albums count images, folders count children. A page counts as 0, which is below every limit
// main() accepts, so pages never overflow. An answer without a count is an error, not zero.
Result<std::int64_t> CreateNodeOperation::fetchChildCount(const OrvantaModel::Node& node) {
  std::optional<std::int64_t> count;
  switch (node.nodeType()) {
    case NodeType::folder: {
      auto folder = fetcher_->getFolderAndWait(node.uri());
      if (!folder) {
        return makeCreateNodeOperationError(OperationError::errorFetchingNode, folder.error());
      }
      count = (*folder)->childCount();
      break;
    }
    case NodeType::album: {
      auto album = fetcher_->getAlbumAndWait(node.uri());
      if (!album) {
        return makeCreateNodeOperationError(OperationError::errorFetchingNode, album.error());
      }
      count = (*album)->imageCount();
      break;
    }
    case NodeType::page:
      return std::int64_t{0};
  }
  if (!count) return makeCreateNodeOperationError(OperationError::missingChildCount);
  return *count;
}

void CreateNodeOperation::createNodes() {
  const std::vector<std::string> components =
      pathComponents(nodeURL_).value_or(std::vector<std::string>{});
  std::string parentURI = rootNodeURI_;
  std::vector<NodeToBeCreated> entries;
  for (std::size_t i = 0; i < components.size(); ++i) {
    // For "A/B/C" and an album this gives folder A, folder B, album C, each with overflow 1. A
    // single segment gets the final type directly.
    entries.push_back(
        {i + 1 == components.size() ? finalNodeType_ : NodeType::folder, components[i], 1});
  }

  // Anything that is not an album, pages included, takes the folder names.
  auto nameOf = [this](const NodeToBeCreated& entry) {
    return entry.type == NodeType::album ? nameConverter_->galleryName(entry.name, entry.overflow)
                                         : nameConverter_->folderName(entry.name, entry.overflow);
  };
  auto urlNameOf = [this](const NodeToBeCreated& entry) {
    return entry.type == NodeType::album
               ? nameConverter_->galleryURLName(entry.name, entry.overflow)
               : nameConverter_->folderURLName(entry.name, entry.overflow);
  };

  std::vector<NodePtr> created;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A copy, because the insert below can move the elements of the vector while this entry is
    // still needed for the callbacks and the parent step.
    const NodeToBeCreated entry = entries[i];
    if (isCancelled()) {
      OrvantaCore::log().info(APILogging::createNodeOperation,
                              "Operation to create nodes with path [%@] cancelled.",
                              joined(components));
      fail(makeCreateNodeOperationError(OperationError::cancelled));
      return;
    }
    const std::string title = nameOf(entry);
    const std::string urlName = urlNameOf(entry);
    OrvantaCore::log().info(APILogging::createNodeOperation,
                            "Creating a %@ with name \"%@\" and urlName \"%@\"",
                            OrvantaModel::rawValue(entry.type), title, urlName);

    auto made = creator_->createNodeAndWait(entry.type, title, urlName, parentURI);
    // A successful answer that holds no node counts as a failure too, with unknownServerError as
    // the underlying error.
    if (!made || !*made) {
      fail(makeCreateNodeOperationError(
          OperationError::errorCreatingNode,
          made ? OrvantaPlatform::toError(OrvantaNetworking::NetworkError::unknownServerError)
               : made.error()));
      return;
    }
    NodePtr node = *made;
    created.push_back(node);

    bool full = false;
    // Without overflow handling no count is fetched, so a missing count cannot fail the walk.
    if (handleOverflow_) {
      auto count = fetchChildCount(*node);
      if (!count) {
        fail(count.error());
        return;
      }
      // With a limit of 100 and a folder "Trips" holding 100 children, an entry "Trips" with
      // overflow 2 goes in at i + 1, ahead of the remaining segments. The next round asks for
      // "Trips (02)" and checks it in the same way, so the numbers rise until a node has room. If
      // the last entry is full, its sibling becomes the last one and thus the result.
      if (*count >= maxChildrenPerNode_) {
        full = true;
        NodeToBeCreated overflow{entry.type, entry.name, entry.overflow + 1};
        OrvantaCore::log().info(APILogging::createNodeOperation,
                                "%@ [%@] is full. Creating overflow [%@]",
                                OrvantaModel::rawValue(entry.type), title, nameOf(overflow));
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(i) + 1, overflow);
        // Callbacks are copied under the mutex and called outside it. m_ is not recursive, so a
        // callback that used a setter would otherwise deadlock.
        OverflowCallback callback;
        {
          std::lock_guard lock(m_);
          callback = didEncounterOverflow_;
        }
        if (callback) callback(overflow.overflow);
      }
    }

    NodeCallback callback;
    {
      std::lock_guard lock(m_);
      if (entry.type == NodeType::folder) callback = didCreateNewFolder_;
      if (entry.type == NodeType::album) callback = didCreateNewGallery_;
    }
    // Full nodes are reported as well, after the overflow callback has announced their sibling's
    // number. A page has no callback.
    if (callback) callback(node);
    // A full folder must not become the parent: its sibling belongs beside it, under the same
    // parentURI, and later segments go below the first folder with room.
    if (entry.type == NodeType::folder && !full) parentURI = node->uri();
  }

  // Catches a path without segments, such as "" or "/", which creates nothing, and a store that
  // answers with a node of another type than requested.
  if (created.empty() || created.back()->nodeType() != finalNodeType_) {
    OrvantaCore::log().error(APILogging::createNodeOperation,
                             "Last node created is not a %@ as expected.",
                             OrvantaModel::rawValue(finalNodeType_));
    fail(makeCreateNodeOperationError(OperationError::unexpectedState));
    return;
  }
  finishWithResult(Result<NodePtr>(created.back()));
}

}  // namespace OrvantaAPI
