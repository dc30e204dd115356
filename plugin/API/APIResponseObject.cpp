/*
 * Builds the plug-in's objects by running a chain of init methods over one JSON dictionary. Each
 * create makes an empty object, calls the init of its level, which leads down to initBase, and
 * then fills what its own class adds. initBase stores the dictionary that readValue searches, so
 * it has to succeed before any field is read. A field that is absent or of the wrong kind just
 * leaves an empty optional, whereas a failed init makes create return nullptr. Media objects are
 * also rejected when reportMissingValue has cleared the success flag.
 */
#include "orvanta/plugin/API/APIResponseObject.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "orvanta/foundation/core/FormatArgument.h"
#include "orvanta/foundation/core/Logger.h"

namespace OrvantaAmbrelPlugin {

using OrvantaPlatform::Array;
using OrvantaPlatform::Map;
using OrvantaPlatform::Value;

namespace {

// The last piece of text split at every "=".
std::string_view lastEqualsPiece(std::string_view text) {
  // Text ending in "=ImageSizeSmall" gives "ImageSizeSmall", text without "=" comes back whole,
  // and a trailing "=" gives an empty piece. The result is a view into the caller's text and must
  // not outlive it.
  auto pos = text.rfind('=');
  return pos == std::string_view::npos ? text : text.substr(pos + 1);
}

// Narrows only after a range check, so an oversized number gives nothing instead of wrapping:
// 3000000000 is rejected for std::int32_t but accepted for std::int64_t.
template <class I>
std::optional<I> exactInteger(const Value& v) {
  std::optional<std::int64_t> n = v.asExactInteger();
  if (!n) return std::nullopt;
  if (*n < std::numeric_limits<I>::min() || *n > std::numeric_limits<I>::max()) return std::nullopt;
  return static_cast<I>(*n);
}

// The dictionary of an image entry with its "Uri" replaced by the image's own
// ("Uris.Image.Uri"), or nothing when that is not text.
std::optional<Map> withImageUri(const Map& dictionary) {
  const Value* imageUri = valueAtKeyPath(dictionary, "Uris.Image.Uri");
  if (!imageUri || !imageUri->isString()) return std::nullopt;
  Map copy = dictionary;
  copy.set("Uri", *imageUri);
  return copy;
}

// Accepts true or the number 1. A missing flag or any other value counts as not a video, so
// makeMedia then falls back to a plain image.
bool isVideo(const Map& dictionary) {
  const Value* v = dictionary.find("IsVideo");
  if (!v) return false;
  if (auto b = v->asBool()) return *b;
  auto n = v->asExactInteger();
  return n && *n == 1;
}

// A movie for a video entry, else an image.
std::shared_ptr<APIResponseMediaObject> makeMedia(const Map& dictionary) {
  if (isVideo(dictionary)) return APIResponseMovieObject::create(dictionary);
  return APIResponseMediaObject::create(dictionary);
}

}  // namespace

// For "Uris.Node.Uri" this finds "Uris", steps into it, finds "Node", steps into that and returns
// the value of "Uri". Any value before the last key must be a map; a list or text there ends the
// search with nullptr. The returned pointer refers into the given map, so it is valid only while
// that map is alive and unchanged. A key that itself contains a dot cannot be reached.
const Value* valueAtKeyPath(const Map& map, std::string_view keyPath) {
  const Map* level = &map;
  for (;;) {
    auto dot = keyPath.find('.');
    // On the last key dot is npos, and substr(0, npos) takes all that remains.
    const Value* v = level->find(keyPath.substr(0, dot));
    if (!v || dot == std::string_view::npos) return v;
    level = v->asMap();
    if (!level) return nullptr;
    keyPath.remove_prefix(dot + 1);
  }
}

// ---------------------------------------------------------------------------
// APIResponseObject

std::string APIResponseObject::uri() const {
  // Empty until initBase has made the record, which lets reportMissingValue call it at any stage.
  return apiResponseObject_ ? apiResponseObject_->uri() : std::string();
}

// There is no conversion: a number under this key gives nothing, not its digits as text.
template <>
std::optional<std::string> APIResponseObject::readValue(std::string_view keyPath) const {
  const Value* v = valueAtKeyPath(json_, keyPath);
  if (!v || !v->asString()) return std::nullopt;
  return *v->asString();
}

template <>
std::optional<std::int32_t> APIResponseObject::readValue(std::string_view keyPath) const {
  const Value* v = valueAtKeyPath(json_, keyPath);
  return v ? exactInteger<std::int32_t>(*v) : std::nullopt;
}

template <>
std::optional<std::int64_t> APIResponseObject::readValue(std::string_view keyPath) const {
  const Value* v = valueAtKeyPath(json_, keyPath);
  return v ? exactInteger<std::int64_t>(*v) : std::nullopt;
}

template <>
std::optional<double> APIResponseObject::readValue(std::string_view keyPath) const {
  const Value* v = valueAtKeyPath(json_, keyPath);
  if (!v) return std::nullopt;
  if (v->isReal()) return v->asReal();
  if (auto i = v->asInteger()) {
    // Only integers that a double holds exactly.
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    // Beyond this range neighbouring integers share a double: 9007199254740993 would turn into
    // 9007199254740992, so it gives nothing. A small integer such as 12 reads as 12.0, which lets
    // "Duration" arrive in either form.
    if (*i >= -kExact && *i <= kExact) return static_cast<double>(*i);
  }
  return std::nullopt;
}

template <>
std::optional<bool> APIResponseObject::readValue(std::string_view keyPath) const {
  const Value* v = valueAtKeyPath(json_, keyPath);
  if (!v) return std::nullopt;
  if (auto b = v->asBool()) return b;
  // A number such as 2 gives nothing, so callers can tell an unusable value from false.
  if (auto n = v->asExactInteger(); n && (*n == 0 || *n == 1)) return *n == 1;
  return std::nullopt;
}

// typeName is virtual, so a message logged from a base class method still names the class that
// create made.
std::string APIResponseObject::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return std::string("<OrvantaAmbrelPlugin.") + typeName() + ": " + address + ">";
}

// The flag starts out true and only reportMissingValue clears it. The return value is separate: it
// says whether the API record could be made, and the callers give up on the object when it is
// false.
bool APIResponseObject::initBase(const Map& json) {
  parsedSuccessfully_ = true;
  json_ = json;
  apiResponseObject_ =
      OrvantaAPI::TQAPIResponseObject::createInstance<OrvantaAPI::TQAPIResponseObject>(json);
  return apiResponseObject_ != nullptr;
}

// Looks the key up again only to choose the wording, telling an absent field from one with an
// unexpected value. It does not stop the parsing, so the caller has to check parsedSuccessfully
// afterwards.
void APIResponseObject::reportMissingValue(std::string_view key) {
  std::string reason = "Field is missing";
  if (const Value* v = valueAtKeyPath(json_, key))
    reason = "Unexpected value: \"" + OrvantaCore::FormatArgument(*v).description() + "\"";
  std::string message = "Missing value for key: \"" + std::string(key) + "\". " + reason;
  // Without a usable "Uri" there is no record and uri() is empty, so there would be no endpoint to
  // quote.
  if (key != "Uri") message += ". Base endpoint: \"" + uri() + "\"";
  message += ". Type: " + description();
  OrvantaCore::log().error(OrvantaCore::DefaultLogs::global, "%@", message);
  parsedSuccessfully_ = false;
}

// ---------------------------------------------------------------------------
// Media sizes

bool APIResponseMediaSizeObject::initMediaSize(const Map& json) {
  if (!initBase(json)) return false;
  fileExtension_ = readValue<std::string>("Ext");
  url_ = readValue<std::string>("Url");
  // The presence of "Height" picks the pair for both dimensions, so actual and requested sizes are
  // never mixed. With "Height" 600 and only "RequestedWidth" 800, the height is 600 and the width
  // stays empty. A "Height" that is present but not an integer does not fall back either.
  if (json.contains("Height")) {
    height_ = readValue<std::int32_t>("Height");
    width_ = readValue<std::int32_t>("Width");
  } else {
    height_ = readValue<std::int32_t>("RequestedHeight");
    width_ = readValue<std::int32_t>("RequestedWidth");
  }
  size_ = readValue<std::int64_t>("Size");
  return true;
}

std::shared_ptr<APIResponseMediaSizeObject> APIResponseMediaSizeObject::create(const Map& json) {
  // The constructor is protected, so std::make_shared could not call it; the other create methods
  // use new for the same reason.
  std::shared_ptr<APIResponseMediaSizeObject> object(new APIResponseMediaSizeObject());
  if (!object->initMediaSize(json)) return nullptr;
  return object;
}

std::shared_ptr<APIResponseVideoSizeObject> APIResponseVideoSizeObject::create(const Map& json) {
  std::shared_ptr<APIResponseVideoSizeObject> object(new APIResponseVideoSizeObject());
  if (!object->initMediaSize(json)) return nullptr;
  // Read after initMediaSize, because readValue searches the dictionary stored there. Either value
  // may stay empty without rejecting the size.
  object->duration_ = object->readValue<double>("Duration");
  object->bitrate_ = object->readValue<double>("Bitrate");
  return object;
}

// ---------------------------------------------------------------------------
// Media

bool APIResponseMediaObject::initMedia(const Map& json) {
  if (!initBase(json)) return false;
  imageKey_ = readValue<std::string>("ImageKey");
  webUri_ = readValue<std::string>("WebUri");

  const Value* largest =
      valueAtKeyPath(json, "Uris.ImageSizes.ImageSizes.Uris.LargestImage.LargestImage");
  // Missing sizes are logged but leave the flag alone, so the media object is still made, without
  // a thumbnail.
  if (!largest || !largest->isMap()) {
    OrvantaCore::errorLog("Missing required image sizes for " + uri(), "init(json:)",
                          "API/APIResponseObject", 454);
  } else if (const Value* sizeUri = largest->get("Uri"); sizeUri && sizeUri->isString()) {
    // Only a largest image whose URI ends in the small size's name becomes the thumbnail. Any
    // other size leaves thumbObject_ null, and that is not an error; failing to build the matching
    // size is, and it rejects the whole object.
    if (lastEqualsPiece(*sizeUri->asString()) == kThumbnailSizeKey) {
      thumbObject_ = APIResponseMediaSizeObject::create(*largest->asMap());
      if (!thumbObject_) reportMissingValue(kThumbnailSizeKey);
    }
  }
  return parsedSuccessfully();
}

std::shared_ptr<APIResponseMediaObject> APIResponseMediaObject::create(const Map& json) {
  std::shared_ptr<APIResponseMediaObject> object(new APIResponseMediaObject());
  if (!object->initMedia(json)) return nullptr;
  return object;
}

std::shared_ptr<APIResponseMovieObject> APIResponseMovieObject::create(const Map& json) {
  std::shared_ptr<APIResponseMovieObject> object(new APIResponseMovieObject());
  if (!object->initMedia(json)) return nullptr;

  // The service's value may be a list or a single dictionary. Both become a list here so that one
  // loop handles them; anything else leaves it empty and the movie simply has no video sizes.
  Array entries;
  if (const Value* sizes = valueAtKeyPath(json, "Uris.LargestVideo.LargestVideo")) {
    if (const Array* list = sizes->asArray())
      entries = *list;
    else if (sizes->isMap())
      entries.push_back(*sizes);
  }
  // Entries that are not dictionaries or have no text "Uri" are skipped. When several entries
  // match, the last one wins, but a failure on an earlier one still rejects the movie because
  // nothing sets the flag again.
  for (const Value& entry : entries) {
    const Map* dictionary = entry.asMap();
    const Value* entryUri = dictionary ? dictionary->find("Uri") : nullptr;
    if (!entryUri || !entryUri->isString()) continue;
    std::string_view piece = lastEqualsPiece(*entryUri->asString());
    if (piece == kDisplayVideoSizeKey) {
      object->displayVideoSize_ = APIResponseVideoSizeObject::create(*dictionary);
      if (!object->displayVideoSize_) object->reportMissingValue(kDisplayVideoSizeKey);
    }
    if (piece == kOriginalVideoSizeKey) {
      object->originalVideoSize_ = APIResponseVideoSizeObject::create(*dictionary);
      if (!object->originalVideoSize_) object->reportMissingValue(kOriginalVideoSizeKey);
    }
  }
  // initMedia checked the flag before the loop, and the loop may have cleared it since.
  if (!object->parsedSuccessfully()) return nullptr;
  return object;
}

std::shared_ptr<APIResponseAlbumMediaObject> APIResponseAlbumMediaObject::create(const Map& json) {
  std::shared_ptr<APIResponseAlbumMediaObject> object(new APIResponseAlbumMediaObject());
  if (!object->initBase(json)) return nullptr;
  return object;
}

// ---------------------------------------------------------------------------
// Nodes

bool APIResponseNodeObject::initNode(const Map& json) {
  apiResponseNode_ =
      OrvantaAPI::TQAPIResponseObject::createInstance<OrvantaAPI::TQAPIResponseNode>(json);
  // The getters below dereference apiResponseNode_ without a check, so no node may leave create
  // without this record.
  if (!apiResponseNode_) return false;
  return initBase(json);
}

// Needs the dictionary stored by initNode, so create calls it last. When the entry has no image
// URI of its own, the unmodified entry is used. makeMedia may still return nullptr, which leaves
// the node valid but without highlight media.
void APIResponseNodeObject::readHighlightImage() {
  const Value* image = valueAtKeyPath(json(), "Uris.HighlightImage.Image");
  if (!image || !image->isMap()) return;
  std::optional<Map> adjusted = withImageUri(*image->asMap());
  highlightMedia_ = makeMedia(adjusted ? *adjusted : *image->asMap());
}

std::shared_ptr<APIResponseNodeObject> APIResponseNodeObject::create(const Map& json) {
  std::shared_ptr<APIResponseNodeObject> object(new APIResponseNodeObject());
  if (!object->initNode(json)) return nullptr;
  return object;
}

std::optional<OrvantaModel::NodePrivacyLevel> APIResponseNodeObject::effectivePrivacyLevel() const {
  return apiResponseNode_->effectivePrivacyLevel();
}
OrvantaModel::NodeSecurityType APIResponseNodeObject::effectiveSecurityType() const {
  return apiResponseNode_->effectiveSecurityType();
}
std::optional<bool> APIResponseNodeObject::hasChildren() const {
  return apiResponseNode_->hasChildren();
}
std::string APIResponseNodeObject::name() const {
  return apiResponseNode_->name();
}
std::string APIResponseNodeObject::nodeID() const {
  return apiResponseNode_->nodeID();
}
OrvantaModel::NodeType APIResponseNodeObject::nodeType() const {
  return apiResponseNode_->nodeType();
}
std::optional<OrvantaModel::NodePrivacyLevel> APIResponseNodeObject::privacyLevel() const {
  return apiResponseNode_->privacyLevel();
}
OrvantaModel::NodeSecurityType APIResponseNodeObject::securityType() const {
  return apiResponseNode_->securityType();
}
std::string APIResponseNodeObject::urlName() const {
  return apiResponseNode_->urlName();
}
std::string APIResponseNodeObject::webUri() const {
  return apiResponseNode_->webUri();
}

std::shared_ptr<APIResponseAlbumNodeObject> APIResponseAlbumNodeObject::create(const Map& json) {
  std::shared_ptr<APIResponseAlbumNodeObject> object(new APIResponseAlbumNodeObject());
  object->apiResponseAlbumNode_ =
      OrvantaAPI::TQAPIResponseObject::createInstance<OrvantaAPI::TQAPIResponseAlbumNode>(json);
  // The album record is tested first, so initNode is skipped when the dictionary is not an album.
  // The same dictionary is decoded separately into the album, node and base records.
  if (!object->apiResponseAlbumNode_ || !object->initNode(json)) return nullptr;
  object->readHighlightImage();
  return object;
}

std::shared_ptr<const OrvantaModel::Album> APIResponseAlbumNodeObject::album() const {
  return apiResponseAlbumNode_->album();
}

std::shared_ptr<APIResponseFolderObject> APIResponseFolderObject::create(const Map& json) {
  std::shared_ptr<APIResponseFolderObject> object(new APIResponseFolderObject());
  object->apiResponseFolderNode_ =
      OrvantaAPI::TQAPIResponseObject::createInstance<OrvantaAPI::TQAPIResponseFolderNode>(json);
  // As for albums, both records must exist before the folder is handed out.
  if (!object->apiResponseFolderNode_ || !object->initNode(json)) return nullptr;
  object->readHighlightImage();
  return object;
}

std::vector<OrvantaModel::NodeSecurityType> APIResponseFolderObject::availableAccessTypes() const {
  return {OrvantaModel::kAllNodeSecurityTypes.begin(), OrvantaModel::kAllNodeSecurityTypes.end()};
}

std::vector<OrvantaModel::NodePrivacyLevel> APIResponseFolderObject::availablePrivacyLevels()
    const {
  return {OrvantaModel::kAllNodePrivacyLevels.begin(), OrvantaModel::kAllNodePrivacyLevels.end()};
}

std::optional<std::int64_t> APIResponseFolderObject::childCount() const {
  return childNodes_ ? static_cast<std::int64_t>(childNodes_->size()) : 0;
}

std::optional<bool> APIResponseFolderObject::hasChildren() const {
  // An empty or absent list does not prove that the folder has no children, so the record decides
  // in that case.
  if (childNodes_ && !childNodes_->empty()) return true;
  return APIResponseNodeObject::hasChildren();
}

// ---------------------------------------------------------------------------
// User

std::shared_ptr<APIResponseMediaObject> APIResponseUserObject::userMedia(
    std::string_view keyPath) const {
  // Stricter than readHighlightImage: without a text "Uris.Image.Uri" there is no fallback to the
  // entry itself, and the result is nullptr.
  const Value* media = valueAtKeyPath(json(), keyPath);
  if (!media || !media->isMap()) return nullptr;
  std::optional<Map> adjusted = withImageUri(*media->asMap());
  return adjusted ? makeMedia(*adjusted) : nullptr;
}

std::shared_ptr<APIResponseUserObject> APIResponseUserObject::create(const Map& json) {
  std::shared_ptr<APIResponseUserObject> object(new APIResponseUserObject());
  if (!object->initBase(json)) return nullptr;
  APIResponseUserObject& u = *object;
  // None of these reads touches the success flag, so a user with missing fields is still created,
  // with those optionals empty. The service's "NickName" is what the plug-in exposes as username.
  u.username_ = u.readValue<std::string>("NickName");
  u.refTag_ = u.readValue<std::string>("RefTag");
  u.name_ = u.readValue<std::string>("Name");
  u.webUri_ = u.readValue<std::string>("WebUri");
  u.passwordHint_ = u.readValue<std::string>("ViewPassHint");
  u.plan_ = u.readValue<std::string>("Plan");
  u.unlockUri_ = u.readValue<std::string>("Uris.UnlockUser.Uri");
  u.isTrial_ = u.readValue<bool>("IsTrial");
  u.accountStatus_ = u.readValue<std::string>("AccountStatus");
  u.rootUri_ = u.readValue<std::string>("Uris.Node.Uri");
  // Either image may be absent or fail to parse; its pointer is then null and the user is kept.
  // Each media object has its own success flag, separate from the user's.
  u.bioMedia_ = u.userMedia("Uris.BioImage.BioImage");
  u.coverMedia_ = u.userMedia("Uris.CoverImage.CoverImage");
  if (!u.parsedSuccessfully()) return nullptr;
  return object;
}

}  // namespace OrvantaAmbrelPlugin
