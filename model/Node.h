#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/model/NodeType.h"
#include "orvanta/platform/base/Result.h"

namespace OrvantaModel {

// Anything on the service with an API path.
class UniqueResource {
 public:
  virtual ~UniqueResource() = default;
  virtual std::string uri() const = 0;
};

// A folder, album or page of the user's tree. The effective values are those
// in force after inheritance from the parents; the plain ones are the node's own.
class Node : public virtual UniqueResource {
 public:
  virtual std::optional<NodePrivacyLevel> effectivePrivacyLevel() const = 0;
  virtual NodeSecurityType effectiveSecurityType() const = 0;
  virtual std::optional<bool> hasChildren() const = 0;
  virtual std::string name() const = 0;
  virtual std::string nodeID() const = 0;
  virtual NodeType nodeType() const = 0;
  virtual std::optional<NodePrivacyLevel> privacyLevel() const = 0;
  virtual NodeSecurityType securityType() const = 0;
  virtual std::string urlName() const = 0;
  virtual std::string webUri() const = 0;
};

class Album : public virtual UniqueResource {
 public:
  virtual std::optional<std::int64_t> imageCount() const = 0;
};

// A node that is an album; by default its album URI and image count are the
// album record's.
class AlbumNode : public virtual Album, public virtual Node {
 public:
  virtual std::shared_ptr<const Album> album() const = 0;
  virtual std::string albumUri() const;
  std::optional<std::int64_t> imageCount() const override;
};

class FolderNode : public virtual Node {
 public:
  virtual std::optional<std::int64_t> childCount() const = 0;
};

using NodePtr = std::shared_ptr<const Node>;
using AlbumNodePtr = std::shared_ptr<const AlbumNode>;
using FolderNodePtr = std::shared_ptr<const FolderNode>;

// A component that can name a node once it has one.
class NodeProvider {
 public:
  virtual ~NodeProvider() = default;
  virtual NodePtr node() const = 0;
};

// Creates a node under a parent. An absent URL name is derived by the creator.
// The waiting form blocks until the result is known or the creator gives up.
class NodeCreator {
 public:
  using Completion = std::function<void(OrvantaPlatform::Result<NodePtr>)>;

  virtual ~NodeCreator() = default;
  virtual void createNode(NodeType type, const std::string& title,
                          const std::optional<std::string>& urlName, const std::string& parentURI,
                          Completion completionHandler) = 0;
  virtual OrvantaPlatform::Result<NodePtr> createNodeAndWait(
      NodeType type, const std::string& title, const std::optional<std::string>& urlName,
      const std::string& parentURI) = 0;
};

// Fetches an album node or a folder by its URI, asynchronously or waiting.
class NodeFetcher {
 public:
  using AlbumCompletion = std::function<void(OrvantaPlatform::Result<AlbumNodePtr>)>;
  using FolderCompletion = std::function<void(OrvantaPlatform::Result<FolderNodePtr>)>;

  virtual ~NodeFetcher() = default;
  virtual void getAlbum(const std::string& uri, AlbumCompletion completionHandler) = 0;
  virtual OrvantaPlatform::Result<AlbumNodePtr> getAlbumAndWait(const std::string& uri) = 0;
  virtual void getFolder(const std::string& uri, FolderCompletion completionHandler) = 0;
  virtual OrvantaPlatform::Result<FolderNodePtr> getFolderAndWait(const std::string& uri) = 0;
};

}  // namespace OrvantaModel
