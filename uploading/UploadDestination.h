#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace OrvantaAPI {
class CreateNodeOperation;
}

namespace OrvantaUploading {

class UploadDestination;

// Anything that can name where an upload goes; nothing while it cannot (yet).
class UploadDestinationProvider {
 public:
  virtual ~UploadDestinationProvider() = default;
  virtual std::optional<UploadDestination> uploadDestination() const = 0;
};

enum class SystemAlbumType { bio };
std::string_view rawValue(SystemAlbumType type);
std::optional<SystemAlbumType> systemAlbumTypeFromRawValue(std::string_view text);

// Where an upload goes: an album, an album node, an existing image (to
// replace it) or a system album. A fixed destination is its own provider.
class UploadDestination final : public UploadDestinationProvider {
 public:
  enum class Kind { album, node, image, systemAlbum };

  static UploadDestination album(std::string uri) { return {Kind::album, std::move(uri), {}}; }
  static UploadDestination node(std::string uri) { return {Kind::node, std::move(uri), {}}; }
  static UploadDestination image(std::string uri) { return {Kind::image, std::move(uri), {}}; }
  static UploadDestination systemAlbum(SystemAlbumType type) {
    return {Kind::systemAlbum, {}, type};
  }

  Kind kind() const { return kind_; }
  // The URI of the album, node and image cases; empty for a system album.
  const std::string& uri() const { return uri_; }
  SystemAlbumType systemAlbumType() const { return systemAlbumType_; }

  std::optional<UploadDestination> uploadDestination() const override { return *this; }

 private:
  UploadDestination(Kind kind, std::string uri, SystemAlbumType type)
      : kind_(kind), uri_(std::move(uri)), systemAlbumType_(type) {}

  Kind kind_;
  std::string uri_;
  SystemAlbumType systemAlbumType_ = SystemAlbumType::bio;
};

// The node of a node-creation operation that succeeded, as node(uri:);
// nothing while it has no result or when it failed.
std::optional<UploadDestination> uploadDestination(
    const OrvantaAPI::CreateNodeOperation& operation);

// The node-creation operation in the provider role (it is kept alive by the
// provider).
std::shared_ptr<UploadDestinationProvider> makeUploadDestinationProvider(
    std::shared_ptr<const OrvantaAPI::CreateNodeOperation> operation);

}  // namespace OrvantaUploading
