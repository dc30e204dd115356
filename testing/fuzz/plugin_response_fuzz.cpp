// The plug-in's objects made from service answers: the user, nodes, albums,
// folders and media with their sizes.

#include <cstdint>
#include <string>
#include <vector>

#include "orvanta/platform/data/Value.h"
#include "orvanta/plugin/API/APIResponseObject.h"
#include "orvanta/testing/fuzz/FuzzSupport.h"

using namespace OrvantaAmbrelPlugin;
using OrvantaFuzz::check;
using OrvantaPlatform::Map;
using OrvantaPlatform::Value;

namespace {

// The body, its "Response" and the objects directly under "Response".
std::vector<const Map*> dictionaries(const Value& body) {
  // The returned pointers lead into `body`, which therefore has to outlive the vector. For
  // {"Response":{"User":{},"Count":1}} the result is three maps: the whole body, Response and
  // User. Count is not a map and is skipped.
  std::vector<const Map*> out;
  if (const auto* map = body.asMap()) out.push_back(map);
  const Value* response = body.get("Response");
  if (const auto* map = response ? response->asMap() : nullptr) {
    out.push_back(map);
    for (const auto& [key, member] : *map)
      if (const auto* inner = member.asMap()) out.push_back(inner);
  }
  return out;
}

// Reads every top-level key of the object's dictionary as each kind, and
// checks the common parts.
void readObject(const APIResponseObject& object, const Map& json) {
  check(object.json() == json, "an object keeps its dictionary");
  // The order of the && matters: the entry and its kind are tested before the text is
  // dereferenced, so an object made without a text "Uri" fails the check.
  check(json.find("Uri") && json.find("Uri")->asString() &&
            *json.find("Uri")->asString() == object.uri(),
        "an object's URI is its \"Uri\"");
  check(object.description().starts_with("<OrvantaAmbrelPlugin."), "description");
  for (const auto& [key, value] : json) {
    auto asText = object.readValue<std::string>(key);
    // A key with "." is read as a path.
    if (key.find('.') == std::string::npos)
      check(asText.has_value() == value.isString(), "text is read only from strings");
    (void)object.readValue<std::int32_t>(key);
    (void)object.readValue<std::int64_t>(key);
    (void)object.readValue<double>(key);
    // Real bools are left out. Whatever else yields a flag must be exactly 1 for true or 0 for
    // false, so a 2 read as true fails.
    if (auto flag = object.readValue<bool>(key); flag && !value.isBool())
      check(value.asExactInteger() == (*flag ? 1 : 0), "a number reads as a bool only as 0 or 1");
  }
}

// Takes null, so callers can pass a user's, album's or folder's optional media straight in.
void readMedia(const std::shared_ptr<APIResponseMediaObject>& media) {
  if (!media) return;
  (void)media->imageKey();
  (void)media->webUri();
  if (const auto& thumb = media->thumbObject()) {
    (void)thumb->url();
    (void)thumb->size();
  }
}

// Nothing picks a type from the JSON: the same dictionary is offered to each create function, so
// one map may produce several objects. A null result just skips that type's checks.
void makeAll(const Map& json) {
  if (auto user = APIResponseUserObject::create(json)) {
    readObject(*user, json);
    check(user->parsedSuccessfully(), "a made user parsed");
    readMedia(user->bioMedia());
    readMedia(user->coverMedia());
    // The dotted key is a path through nested maps: with {"Uris":{"Node":{"Uri":"/n"}}} the root
    // URI must be "/n".
    check(user->rootUri() == user->readValue<std::string>("Uris.Node.Uri"), "the root URI");
  }
  if (auto node = APIResponseNodeObject::create(json)) {
    readObject(*node, json);
    // Tested before the next line, which dereferences the record.
    check(node->apiResponseNode() != nullptr, "a node has its record");
    check(node->name() == node->apiResponseNode()->name(), "a node's name is its record's");
    (void)node->nodeType();
    (void)node->securityType();
  }
  if (auto album = APIResponseAlbumNodeObject::create(json)) {
    readObject(*album, json);
    check(album->album() != nullptr, "an album node has its album");
    (void)album->imageCount();
    (void)album->albumUri();
    readMedia(album->highlightMedia());
  }
  if (auto folder = APIResponseFolderObject::create(json)) {
    readObject(*folder, json);
    // hasChildren is read without a check, so its answer is not tied to this count.
    check(folder->childCount() == 0, "a folder made from an answer has no child nodes");
    (void)folder->hasChildren();
    readMedia(folder->highlightMedia());
  }
  if (auto media = APIResponseMediaObject::create(json)) {
    readObject(*media, json);
    readMedia(media);
  }
  if (auto movie = APIResponseMovieObject::create(json)) {
    readObject(*movie, json);
    check(movie->parsedSuccessfully(), "a made movie parsed");
    // Either size may be absent, so each pointer is tested. The raw pointers own nothing; the
    // sizes must be kept alive elsewhere through the loop.
    for (const auto* size : {movie->displayVideoSize().get(), movie->originalVideoSize().get()})
      if (size) (void)size->duration();
  }
  if (auto albumMedia = APIResponseAlbumMediaObject::create(json)) readObject(*albumMedia, json);
  if (auto size = APIResponseVideoSizeObject::create(json)) {
    readObject(*size, json);
    (void)size->bitrate();
    (void)size->width();
    (void)size->height();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = Value::fromJSON(OrvantaFuzz::text(data, size));
  if (!parsed) return 0;
  // The maps live inside *parsed, which stays in scope until the function returns.
  for (const Map* json : dictionaries(*parsed)) makeAll(*json);
  return 0;
}
