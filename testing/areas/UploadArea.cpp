/*
 * Takes one uploaded file through to a stored image. The request is authenticated, its headers
 * name a file and one target, the target is resolved to an album of the caller, and the body is
 * checked against its checksum. The checks run in a fixed order and the first that fails decides
 * the answer. addImage or replaceImage runs only once they have all passed, and persist() follows
 * before the reply is built.
 */
#include "orvanta/testing/areas/UploadArea.h"

#include "orvanta/platform/base/TextUtilities.h"

namespace OrvantaTesting {

using OrvantaPlatform::Map;

namespace {

// substr stops at the end of text, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// The "*" pattern takes whatever path is sent, because the path may carry the file name.
void UploadArea::addRoutes(RouteTable& routes) {
  routes.addHost(service_.uploadHost, ServiceFamily::Upload);
  routes.add(ServiceFamily::Upload, {"PUT", "POST"}, "*",
             [this](RouteCall& call) { return upload(call); });
}

HttpResponse UploadArea::upload(RouteCall& call) {
  HttpRequest& request = call.request;
  ServiceState& state = service_.state;
  Caller& caller = call.caller;
  HttpResponse failure;
  if (!service_.authenticate(request, ServiceContext::TokenUse::Access, ServiceFamily::Upload,
                             caller, failure)) {
    return failure;
  }
  // Authentication yields a user name; the record behind it is still looked up, and a missing one
  // is answered like a rejected token.
  UserRecord* user = state.user(caller.user);
  if (!user) return service_.unauthorized(request, ServiceFamily::Upload, "token_rejected");
  if (user->suspended) return uploadFailure(31, "Invalid access", 402);
  if (caller.permissions == "Read") return uploadFailure(31, "Invalid access", 401);

  std::string fileName = request.header("X-Orva-FileName");
  if (fileName.empty()) {
    // Decoding comes before the cut, so an encoded slash separates too. "/a/b.jpg" gives "b.jpg";
    // with no slash, rfind returns npos, npos + 1 wraps to 0 and the whole text is kept.
    std::string decoded = percentDecode(request.path);
    fileName = decoded.substr(decoded.rfind('/') + 1);
  }
  if (request.header("X-Orva-Version") != "v2") {
    return uploadFailure(5, "Unsupported upload version");
  }

  const char* destinations[] = {"X-Orva-AlbumUri", "X-Orva-NodeUri", "X-Orva-ImageUri",
                                "X-Orva-SystemAlbumType"};
  // Exactly one destination header must be present. None and two are refused alike, so the if/else
  // chain below never has to rank targets.
  int given = 0;
  for (const char* name : destinations) given += findHeader(request.headers, name) ? 1 : 0;
  if (given != 1) return uploadFailure(68, "Unknown upload target");

  AlbumRecord* album = nullptr;
  ImageRecord* replaced = nullptr;
  // The substr offsets are the prefix lengths: 14 for "/api/v2/album/" and "/api/v2/image/", 13
  // for "/api/v2/node/". Whatever does not resolve leaves album null and ends in code 68.
  if (const std::string* albumUri = findHeader(request.headers, "X-Orva-AlbumUri")) {
    if (startsWith(*albumUri, "/api/v2/album/")) album = state.album(albumUri->substr(14));
  } else if (const std::string* nodeUri = findHeader(request.headers, "X-Orva-NodeUri")) {
    NodeRecord* node =
        startsWith(*nodeUri, "/api/v2/node/") ? state.node(nodeUri->substr(13)) : nullptr;
    if (node && node->type == "Album") album = state.album(node->albumKey);
  } else if (const std::string* imageUri = findHeader(request.headers, "X-Orva-ImageUri")) {
    if (startsWith(*imageUri, "/api/v2/image/")) {
      std::string key = imageUri->substr(14);
      // The suffix after the dash is dropped: "abc-0" looks up "abc". Without a dash, find returns
      // npos and the whole key is used.
      replaced = state.image(key.substr(0, key.find('-')));
      if (replaced) album = state.album(replaced->albumKey);
    }
  } else if (request.header("X-Orva-SystemAlbumType") == "Bio") {
    album = &state.systemAlbum(*user);
  }
  if (!album) return uploadFailure(68, "Unknown upload target");
  if (album->user != user->name) return uploadFailure(31, "Invalid access");
  if (request.bodyLength == 0) return uploadFailure(62, "No file");
  const bool onDisk = !request.bodyFile.empty();
  const std::string md5 = onDisk ? md5OfFile(request.bodyFile) : md5Hex(request.body);
  // This must precede the checksum comparison: an undecodable claim leaves hex empty, which would
  // equal an empty digest.
  if (md5.empty()) return uploadFailure(5, "A system error occurred", 500);
  // The claim may be hex in either case or base64 of the raw digest, which is spelled out as
  // lowercase hex: byte 0xAB becomes "ab". Without the header nothing is compared.
  if (const std::string* claimed = findHeader(request.headers, "Content-MD5")) {
    const std::string& expected = md5;
    auto fromBase64 = OrvantaPlatform::base64Decode(*claimed);
    std::string hex;
    if (fromBase64) {
      static constexpr char kHex[] = "0123456789abcdef";
      for (auto b : *fromBase64) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0xF]);
      }
    }
    if (OrvantaPlatform::asciiLowercased(*claimed) != expected && hex != expected) {
      return uploadFailure(60, "Corrupt file");
    }
  }
  // A replacement adds no image, so it is accepted even in a full album; a new image is refused
  // from a count of 5000 on.
  if (!replaced && album->imageCount >= 5000) {
    return uploadFailure(63, "Album is at maximum capacity");
  }

  // A body streamed to disk is taken over as it is; one in memory is copied,
  // as the request is still recorded.
  UploadBody body{onDisk ? std::string() : request.body, request.bodyFile, request.bodyLength, md5};
  // Cleared only after body has been built from the path, and only for a body on disk.
  if (onDisk) request.bodyFile.clear();
  ImageRecord* image = replaced;
  if (image) {
    state.replaceImage(*image, fileName, std::move(body), request.headers);
  } else {
    image = &state.addImage(user->name, album->key, fileName, std::move(body), request.headers);
  }
  service_.persist();
  // The "-0" ending is what the image branch above cuts off, so this ImageUri can be sent back as
  // a replacement target.
  Value imageValue =
      Map{{"StatusImageReplaceUri", ""},
          {"ImageUri", "/api/v2/image/" + image->key + "-0"},
          {"AlbumImageUri", "/api/v2/album/" + album->key + "/image/" + image->key + "-0"},
          {"URL", service_.views.webHost(user->name) + service_.views.albumPath(*album) + "/i-" +
                      image->key}};
  return jsonResponse(200, Map{{"stat", "ok"}, {"method", kUploadMethod}, {"Image", imageValue}});
}

}  // namespace OrvantaTesting
