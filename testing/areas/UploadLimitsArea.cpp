/*
 * Answers a user's request for the upload limits with either a built-in table or one response set
 * beforehand. The table is put together anew on each request from small maps, one per file type,
 * grouped under four limits. An override replaces the whole response, not single entries, and
 * applies to whichever user asks.
 */
#include "orvanta/testing/areas/UploadLimitsArea.h"

namespace OrvantaTesting {

using OrvantaPlatform::Array;
using OrvantaPlatform::Map;

namespace {

// An empty magic list yields an empty "MagicBytes" array, as for "xmp" and the video types. The
// offset stays 0 except for "heic", which passes 4.
Value fileType(const char* extension, const char* mime, const std::vector<const char*>& magic,
               int offset = 0) {
  Array bytes;
  for (const char* m : magic) bytes.push_back(m);
  return Map{
      {"Extension", extension}, {"Mime", mime}, {"MagicBytes", bytes}, {"ByteOffset", offset}};
}

}  // namespace

void UploadLimitsArea::addRoutes(RouteTable& routes) {
  routes.add(ServiceFamily::API, {"GET", "HEAD"}, "/api/v2/user/{name}!uploadlimits",
             [this](RouteCall& call) { return limits(call); });
}

// The override stays in force for later requests until a null Value clears it.
void UploadLimitsArea::setLimits(Value response) {
  if (response.isNull()) {
    override_.reset();
  } else {
    override_ = std::move(response);
  }
}

Value UploadLimitsArea::defaults(const std::string& userName) {
  Array image{fileType("jpg", "image/jpeg", {"FFD8FF"}), fileType("jpeg", "image/jpeg", {"FFD8FF"}),
              fileType("png", "image/png", {"89504E47"}), fileType("gif", "image/gif", {"474946"}),
              fileType("heic", "image/heic", {"66747970"}, 4)};
  Array raw{fileType("dng", "image/x-adobe-dng", {"49492A00", "4D4D002A"}),
            fileType("cr2", "image/x-canon-cr2", {"49492A00"}),
            fileType("nef", "image/x-nikon-nef", {"4D4D002A"}),
            fileType("arw", "image/x-sony-arw", {"49492A00"})};
  Array sidecar{fileType("xmp", "application/rdf+xml", {})};
  Array video;
  for (const char* ext : {"3g2", "3gp", "3gp2", "3gpp", "avi", "h264", "m4a", "m4v", "mp4", "mpeg",
                          "mov", "mts", "qt"}) {
    // ext is a plain pointer, so it is wrapped in std::string to compare the text and not the
    // address. Only "mov" gets its own MIME type.
    video.push_back(fileType(ext, std::string(ext) == "mov" ? "video/quicktime" : "video/mp4", {}));
  }
  // Merges the type's own numbers into the shared fields, so a limit carries just the keys it was
  // given: "RAW" has "MaxSize" but no "MaxPixels".
  auto limit = [](const char* type, Array accepted, const Map& numbers) {
    Map m{{"Type", type}, {"AcceptedFileTypes", accepted}, {"AdditionalKnownFileTypes", Array{}}};
    for (const auto& [k, v] : numbers) m.set(k, v);
    return Value(m);
  };
  // Some of these numbers, such as 3221225472, exceed a signed 32-bit integer, so whoever reads
  // them needs 64 bits.
  return Map{
      {"Uri", "/api/v2/user/" + userName + "!uploadlimits"},
      {"UserUploadLimits",
       Array{limit("Image", image, Map{{"MaxSize", 524288000LL}, {"MaxPixels", 4000000000LL}}),
             limit("RAW", raw, Map{{"MaxSize", 524288000LL}}),
             limit("Sidecar", sidecar, Map{{"MaxSize", 10485760LL}}),
             limit("Video", video,
                   Map{{"MaxSize", 3221225472LL},
                       {"MaxDuration", 1320},
                       {"MinHeight", 240},
                       {"MinWidth", 320}})}}};
}

// The order decides the status: an unknown name gives 404 whoever asks, then a caller without a
// user gets 401, and one user asking for another's limits gets 403.
HttpResponse UploadLimitsArea::limits(RouteCall& call) {
  const std::string& userName = call["name"];
  if (!service_.state.user(userName)) return envelope(call.request, 404, messageFor(404));
  if (call.caller.user != userName) {
    return call.caller.user.empty() ? envelope(call.request, 401, messageFor(401))
                                    : envelope(call.request, 403, messageFor(403));
  }
  Value response = override_ ? *override_ : defaults(userName);
  return envelope(call.request, 200, messageFor(200), response);
}

}  // namespace OrvantaTesting
