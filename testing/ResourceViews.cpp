/*
 * Builds the JSON-like values that describe users, nodes, albums and images, from records looked
 * up in the shared state. Each view joins the record's own fields with values worked out from
 * related records, such as inherited privacy or a web address, and adds a "Uris" map of links to
 * neighbouring resources. Nothing here changes the state, so a view shows the records as they are
 * at the time of the call.
 */
#include "orvanta/testing/ResourceViews.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "orvanta/platform/base/TextUtilities.h"

namespace OrvantaTesting {

using OrvantaPlatform::Map;

// With many set, the link is described as leading to a list of locator objects rather than to one.
// The locator is also given as the endpoint type.
Value uriEntry(const std::string& uri, const std::string& locator, bool many,
               const std::string& description) {
  return Map{{"Uri", uri},
             {"Locator", locator},
             {"LocatorType", many ? "Objects" : "Object"},
             {"UriDescription", description},
             {"EndpointType", locator}};
}

bool isVideoName(const std::string& fileName) {
  static const std::set<std::string> kVideo = {"3g2", "3gp", "3gp2", "3gpp", "avi", "h264", "m4a",
                                               "m4v", "mp4", "mpeg", "mov",  "mts", "qt"};
  // The set holds lower-case names only and relies on fileExtension to lower the case, so
  // "CLIP.MOV" is found as "mov". A new entry must be lower-case and without the dot.
  return kVideo.count(fileExtension(fileName)) > 0;
}

std::string fileExtension(const std::string& fileName) {
  // Only the text after the last dot counts: "a.tar.gz" gives "gz". A name without a dot and one
  // that ends in a dot both give an empty text.
  auto dot = fileName.rfind('.');
  return dot == std::string::npos ? std::string()
                                  : OrvantaPlatform::asciiLowercased(fileName.substr(dot + 1));
}

std::string ResourceViews::webHost(const std::string& user) const {
  return "https://" + OrvantaPlatform::asciiLowercased(user) + "." + domain_;
}

std::string ResourceViews::photosBase(const std::string& imageKey) const {
  return "https://photos." + domain_ + "/photos/i-" + imageKey + "/0/";
}

// An album whose node cannot be found is shown under the fixed path "/Bio".
std::string ResourceViews::albumPath(const AlbumRecord& album) const {
  const NodeRecord* node = state_.node(album.nodeId);
  return node ? state_.urlPath(*node) : std::string("/Bio");
}

// The strictest setting on the way up to the root wins. Levels are 0 for public, 1 for unlisted
// and 2 for private, so an unlisted album (1) in a private folder (2) under a public root (0)
// comes out as "Private".
std::string ResourceViews::effectivePrivacy(const NodeRecord& node) const {
  int level = 0;
  const NodeRecord* current = &node;
  // The walk ends when no parent is found. The limit of 64 nodes also ends it if parent links ever
  // form a loop.
  for (int depth = 0; current && depth < 64; ++depth) {
    // A value other than these two counts as public.
    int own = current->privacy == "Private" ? 2 : current->privacy == "Unlisted" ? 1 : 0;
    level = std::max(level, own);
    current = state_.node(current->parentId);
  }
  return level == 2 ? "Private" : level == 1 ? "Unlisted" : "Public";
}

std::string ResourceViews::effectiveSecurity(const NodeRecord& node) const {
  const NodeRecord* current = &node;
  for (int depth = 0; current && depth < 64; ++depth) {
    // Unlike privacy, the nearest node with a setting of its own decides, and what lies above it
    // is not looked at. A node set to "None" takes over the setting of its closest ancestor that
    // has one.
    if (current->securityType != "None") return current->securityType;
    current = state_.node(current->parentId);
  }
  return "None";
}

// The image count is made afresh by going through all images in the state, so its cost grows with
// the whole library and not just with this user's part.
Value ResourceViews::user(const UserRecord& user) const {
  std::string base = "/api/v2/user/" + user.name;
  Map uris{
      {"Node", uriEntry("/api/v2/node/" + user.rootNodeId, "Node", false, "User's root node")},
      {"Folder",
       uriEntry("/api/v2/folder/user/" + user.name, "Folder", false, "User's root folder")},
      {"UserAlbums", uriEntry(base + "!albums", "Album", true, "All of user's albums")},
      {"UploadLimits", uriEntry(base + "!uploadlimits", "UploadLimits", false, "Upload limits")},
      {"UnlockUser", uriEntry(base + "!unlock", "User", false, "Unlock user")},
      {"BioImage", uriEntry(base + "!bioimage", "BioImage", false, "User bio image")},
      {"CoverImage", uriEntry(base + "!coverimage", "CoverImage", false, "User cover image")},
      {"UserTrial", uriEntry(base + "!trial", "UserTrial", false, "Trial information")}};
  return Map{{"Uri", base},
             {"NickName", user.name},
             {"Name", user.name},
             {"RefTag", user.refTag},
             {"WebUri", webHost(user.name)},
             {"ViewPassHint", ""},
             {"Plan", "Basic"},
             {"IsTrial", false},
             {"AccountStatus", user.suspended ? "Suspended" : "Active"},
             {"ImageCount", static_cast<long long>(std::count_if(
                                state_.images.begin(), state_.images.end(),
                                [&](const auto& e) { return e.second.user == user.name; }))},
             {"Uris", uris}};
}

Value ResourceViews::node(const NodeRecord& node) const {
  std::string uri = "/api/v2/node/" + node.id;
  Map uris{{"User", uriEntry("/api/v2/user/" + node.user, "User", false, "User")}};
  // Only the root has no parent, and it is recognised by its empty parentId here and for "IsRoot"
  // below.
  if (!node.parentId.empty()) {
    uris.set("ParentNode", uriEntry("/api/v2/node/" + node.parentId, "Node", false, "Parent node"));
  }
  uris.set("ParentNodes", uriEntry(uri + "!parents", "Node", true, "Hierarchy of nodes"));
  // Child links go to folders and album links to albums, so albumKey is read only where the type
  // says it applies.
  if (node.type == "Folder") {
    uris.set("ChildNodes", uriEntry(uri + "!children", "Node", true, "Child nodes"));
  }
  if (node.type == "Album") {
    uris.set("Album", uriEntry("/api/v2/album/" + node.albumKey, "Album", false, "Album by key"));
  }
  uris.set("HighlightImage",
           uriEntry("/api/v2/highlight/node/" + node.id, "Image", false, "Highlight image"));
  std::string path = state_.urlPath(node);
  // An empty path is written as "/" in "UrlPath", but "WebUri" takes it unchanged and so ends at
  // the host name. "Privacy" and "SecurityType" are the node's own settings, while the two
  // "Effective" members include those of its ancestors.
  return Map{{"Uri", uri},
             {"NodeID", node.id},
             {"Name", node.name},
             {"UrlName", node.urlName},
             {"Type", node.type},
             {"Description", node.description},
             {"Privacy", node.privacy},
             {"SecurityType", node.securityType},
             {"EffectivePrivacy", effectivePrivacy(node)},
             {"EffectiveSecurityType", effectiveSecurity(node)},
             {"HasChildren", !node.children.empty()},
             {"IsRoot", node.parentId.empty()},
             {"UrlPath", path.empty() ? "/" : path},
             {"WebUri", webHost(node.user) + path},
             {"DateAdded", isoDate(node.dateAdded)},
             {"DateModified", isoDate(node.dateAdded)},
             {"Uris", uris}};
}

Value ResourceViews::album(const AlbumRecord& album) const {
  std::string uri = "/api/v2/album/" + album.key;
  // The node may be null. The links to it are then left out, and the members below fall back to
  // "Bio", public and no security, in keeping with the path from albumPath.
  const NodeRecord* node = state_.node(album.nodeId);
  Map uris{{"AlbumImages", uriEntry(uri + "!images", "AlbumImage", true, "Images from album")},
           {"User", uriEntry("/api/v2/user/" + album.user, "User", false, "User")}};
  if (node) {
    uris.set("Node", uriEntry("/api/v2/node/" + node->id, "Node", false, "Node"));
    uris.set("HighlightImage",
             uriEntry("/api/v2/highlight/node/" + node->id, "Image", false, "Highlight image"));
  }
  std::string path = albumPath(album);
  // Stays 0 when the album has no images or its last one is not in the state, so isoDate is then
  // given 0. Otherwise the last listed image supplies the date, with no search for the latest
  // upload.
  double updated = 0;
  if (!album.images.empty()) {
    if (const ImageRecord* last = state_.image(album.images.back())) updated = last->dateUploaded;
  }
  return Map{{"Uri", uri},
             {"AlbumKey", album.key},
             {"NodeID", node ? node->id : ""},
             {"Name", node ? node->name : "Bio"},
             {"Title", node ? node->name : "Bio"},
             {"UrlName", node ? node->urlName : "Bio"},
             {"Description", node ? node->description : ""},
             {"Privacy", node ? node->privacy : "Public"},
             {"SecurityType", node ? node->securityType : "None"},
             {"ImageCount", album.imageCount},
             {"UrlPath", path},
             {"WebUri", webHost(album.user) + path},
             {"ImagesLastUpdated", isoDate(updated)},
             {"AllowDownloads", true},
             {"Uris", uris}};
}

// The same image can be shown by itself or as a member of its album. As an album image its "Uri"
// lies under the album and an extra "Image" link leads to the image itself; the other links are
// the same in both forms.
Value ResourceViews::image(const ImageRecord& image, bool asAlbumImage) const {
  std::string imageUri = "/api/v2/image/" + image.key + "-0";
  std::string albumUri = "/api/v2/album/" + image.albumKey;
  bool video = isVideoName(image.fileName);
  Map uris;
  if (asAlbumImage) uris.set("Image", uriEntry(imageUri, "Image", false, "Image"));
  uris.set("ImageAlbum", uriEntry(albumUri, "Album", false, "Album containing the image"));
  uris.set("ImageSizes", uriEntry(imageUri + "!sizes", "ImageSizes", false, "Sizes available"));
  uris.set("LargestImage",
           uriEntry(imageUri + "!largestimage", "LargestImage", false, "Largest size"));
  uris.set("ImageMetadata", uriEntry(imageUri + "!metadata", "ImageMetadata", false, "Metadata"));
  std::string ext = fileExtension(image.fileName);
  std::string format = ext;
  // The lambda takes an unsigned char because toupper is undefined for negative values other than
  // EOF, which a plain char above 0x7F could become.
  std::transform(format.begin(), format.end(), format.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const AlbumRecord* album = state_.album(image.albumKey);
  // Both lookups can fail. Without the album or its node the path is "/Bio", as in albumPath.
  const NodeRecord* node = album ? state_.node(album->nodeId) : nullptr;
  std::string path = node ? state_.urlPath(*node) : std::string("/Bio");
  std::string photos = photosBase(image.key);
  // For the key "k1" and the file "p.PNG" the thumbnail address ends in
  // "/photos/i-k1/0/Th/i-k1-Th.png". A file name without an extension gets "jpg" there, while
  // "Format" stays empty.
  return Map{{"Uri", asAlbumImage ? albumUri + "/image/" + image.key + "-0" : imageUri},
             {"ImageKey", image.key},
             {"FileName", image.fileName},
             {"Title", ""},
             {"Caption", ""},
             {"Keywords", ""},
             {"Format", format},
             {"IsVideo", video},
             {"Hidden", false},
             {"Processing", false},
             {"ArchivedMD5", image.md5},
             {"ArchivedSize", static_cast<long long>(image.size)},
             {"OriginalSize", static_cast<long long>(image.size)},
             {"Date", isoDate(image.dateUploaded)},
             {"LastUpdated", isoDate(image.dateUploaded)},
             {"WebUri", webHost(image.user) + path + "/i-" + image.key},
             {"ThumbnailUrl", photos + "Th/i-" + image.key + "-Th." + (ext.empty() ? "jpg" : ext)},
             {"Uris", uris}};
}

}  // namespace OrvantaTesting
