/*
 * Looks up a user's stored images by MD5 and lists the matches under the id each request entry
 * came with. Images live in the shared service state, where addImage puts them, while the marks
 * from setDeleted are kept here by image key. imageSignature joins the two: a mark adds a
 * "Deleted" field to a match but does not take the match out.
 */
#include "orvanta/testing/areas/DuplicateCheckArea.h"

#include "orvanta/platform/base/TextUtilities.h"

namespace OrvantaTesting {

using OrvantaPlatform::Array;
using OrvantaPlatform::Map;

void DuplicateCheckArea::addRoutes(RouteTable& routes) {
  routes.add(ServiceFamily::API, {"POST"}, "/api/v2/user/{name}!imagesignature",
             [this](RouteCall& call) { return imageSignature(call); });
}

std::string DuplicateCheckArea::addImage(const std::string& user, const std::string& albumNodeUri,
                                         const std::string& fileName, const std::string& bytes) {
  constexpr std::string_view kNodePrefix = "/api/v2/node/";
  if (!albumNodeUri.starts_with(kNodePrefix)) return {};
  const NodeRecord* node = service_.state.node(albumNodeUri.substr(kNodePrefix.size()));
  // An empty key tells the caller nothing was added: the node is unknown, belongs to another user
  // or has no album.
  if (!node || node->user != user || node->albumKey.empty()) return {};
  UploadBody body;
  body.bytes = bytes;
  std::string key =
      service_.state.addImage(user, node->albumKey, fileName, std::move(body), {}).key;
  service_.persist();
  return key;
}

void DuplicateCheckArea::setDeleted(const std::string& imageKey, std::optional<Value> mark) {
  // Only an absent optional removes the mark. A null Value inside it still counts as one and is
  // sent as "Deleted".
  if (mark) {
    deleted_[imageKey] = std::move(*mark);
  } else {
    deleted_.erase(imageKey);
  }
}

HttpResponse DuplicateCheckArea::imageSignature(RouteCall& call) {
  const HttpRequest& request = call.request;
  const Caller& caller = call.caller;
  ServiceState& state = service_.state;
  const std::string& userName = call["name"];
  // An unknown name gives 404 before the caller is looked at, so 401 and 403 occur only for users
  // that exist.
  if (!state.user(userName)) return envelope(request, 404, messageFor(404));
  if (caller.user != userName) {
    return caller.user.empty() ? envelope(request, 401, messageFor(401))
                               : envelope(request, 403, messageFor(403));
  }
  auto parsed = Value::fromJSON(request.body);
  if (!parsed || !parsed->isMap()) return envelope(request, 400, "Invalid JSON body");
  const Value* metadata = parsed->get("Metadata");
  if (!metadata || !metadata->isMap()) return envelope(request, 400, "Metadata is required");
  std::string scopeId;
  if (const Value* scope = parsed->get("SearchScopeURI")) {
    const std::string* text = scope->asString();
    // 13 is the length of "/api/v2/node/", so "/api/v2/node/Ab12" looks up "Ab12". A scope that is
    // not a string, or is another user's node, is refused and does not widen the search to all
    // images.
    NodeRecord* node =
        text && text->rfind("/api/v2/node/", 0) == 0 ? state.node(text->substr(13)) : nullptr;
    if (!node || node->user != userName) return envelope(request, 404, "Invalid SearchScopeURI");
    scopeId = node->id;
  }
  bool excludeNoMatches = parsed->getBool("ExcludeNoMatches").value_or(false);
  Map matches;
  for (const auto& [fileId, entry] : *metadata->asMap()) {
    std::string md5 = OrvantaPlatform::asciiLowercased(entry.getString("MD5").value_or(""));
    Array found;
    for (const auto& key : state.imageOrder) {
      const ImageRecord* image = state.image(key);
      // The empty test keeps an entry without an MD5 from matching images whose own md5 is empty.
      // Only the requested sum was lowercased, so the stored one has to be lowercase to match.
      if (!image || image->user != userName || md5.empty() || image->md5 != md5) continue;
      if (!scopeId.empty()) {
        const AlbumRecord* album = state.album(image->albumKey);
        const NodeRecord* node = album ? state.node(album->nodeId) : nullptr;
        // Under a scope, an image whose album or node cannot be found is left out.
        if (!node || !state.isWithin(*node, scopeId)) continue;
      }
      Map match{
          {"ImageURI", "/api/v2/image/" + image->key + "-0"},
          {"AlbumImageURI", "/api/v2/album/" + image->albumKey + "/image/" + image->key + "-0"},
          {"FileName", image->fileName},
          {"MD5", image->md5}};
      if (auto mark = deleted_.find(image->key); mark != deleted_.end()) {
        match.set("Deleted", mark->second);
      }
      found.push_back(std::move(match));
    }
    // Without ExcludeNoMatches, an id with no match is still answered, with an empty array.
    if (found.empty() && excludeNoMatches) continue;
    matches.set(fileId, found);
  }
  std::string path = percentDecode(request.path);
  Map response{{"Uri", path}, {"ImageSignature", Map{{"Uri", path}, {"Matches", matches}}}};
  return envelope(request, 200, messageFor(200), Value(response));
}

}  // namespace OrvantaTesting
