#pragma once

// The service's JSON for users, nodes, albums and images, made from the
// records of ServiceState. Called with the service's lock held.

#include <string>

#include "orvanta/platform/data/Value.h"
#include "orvanta/testing/ServiceState.h"

namespace OrvantaTesting {

class ResourceViews {
 public:
  ResourceViews(ServiceState& state, std::string domain)
      : state_(state), domain_(std::move(domain)) {}

  Value user(const UserRecord& user) const;
  Value node(const NodeRecord& node) const;
  Value album(const AlbumRecord& album) const;
  Value image(const ImageRecord& image, bool asAlbumImage) const;

  // The most restrictive privacy and the first security type up the tree.
  std::string effectivePrivacy(const NodeRecord& node) const;
  std::string effectiveSecurity(const NodeRecord& node) const;
  // "https://<user>.<domain>"
  std::string webHost(const std::string& user) const;
  // "https://photos.<domain>/photos/i-<key>/0/"
  std::string photosBase(const std::string& imageKey) const;
  // "/Folder/Album" of the album's node, "/Bio" for the system album.
  std::string albumPath(const AlbumRecord& album) const;

 private:
  ServiceState& state_;
  std::string domain_;
};

// A "Uris" entry.
Value uriEntry(const std::string& uri, const std::string& locator, bool many,
               const std::string& description);
bool isVideoName(const std::string& fileName);
// The lower-case extension of a file name, or empty.
std::string fileExtension(const std::string& fileName);

}  // namespace OrvantaTesting
