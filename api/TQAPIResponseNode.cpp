#include "orvanta/api/TQAPIResponseNode.h"

#include "orvanta/model/Decoding.h"
#include "orvanta/model/NodeType.h"

namespace OrvantaAPI {

using OrvantaModel::KeyedDecodingContainer;
using OrvantaModel::valueOrNothing;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Value;

// Assigns a required field or returns its decoding error.
#define ORVANTA_DECODE_REQUIRED(field, expr) \
  do {                                       \
    auto decoded_ = (expr);                  \
    if (!decoded_) return decoded_.error();  \
    (field) = std::move(decoded_).value();   \
  } while (false)

ErrorPtr TQAPIResponseNode::initFrom(const Value& json) {
  auto c = KeyedDecodingContainer::make(json);
  if (!c) return c.error();
  effectivePrivacyLevel_ =
      valueOrNothing(c->decode("EffectivePrivacy", OrvantaModel::decodeNodePrivacyLevel));
  // The macro returns from initFrom on failure, so with several bad keys the error is that of the
  // first one in this order.
  ORVANTA_DECODE_REQUIRED(effectiveSecurityType_,
                          c->decode("EffectiveSecurityType", OrvantaModel::decodeNodeSecurityType));
  hasChildren_ = valueOrNothing(c->decodeBool("HasChildren"));
  ORVANTA_DECODE_REQUIRED(name_, c->decodeString("Name"));
  ORVANTA_DECODE_REQUIRED(nodeID_, c->decodeString("NodeID"));
  ORVANTA_DECODE_REQUIRED(nodeType_, c->decode("Type", OrvantaModel::decodeNodeType));
  privacyLevel_ = valueOrNothing(c->decode("Privacy", OrvantaModel::decodeNodePrivacyLevel));
  ORVANTA_DECODE_REQUIRED(securityType_,
                          c->decode("SecurityType", OrvantaModel::decodeNodeSecurityType));
  ORVANTA_DECODE_REQUIRED(urlName_, c->decodeString("UrlName"));
  ORVANTA_DECODE_REQUIRED(webUri_, c->decodeString("WebUri"));
  return TQAPIResponseObject::initFrom(json);
}

std::optional<std::int64_t> TQAPIResponseFolderNode::childCount() const {
  // Loaded once, so the test and the result use the same value even if setChildCount runs in
  // between.
  const std::int64_t count = childCount_.load();
  if (count == kNoCount) return std::nullopt;
  return count;
}

void TQAPIResponseFolderNode::setChildCount(std::optional<std::int64_t> count) {
  // INT64_MIN is the mark for no count, so passing that number reads back as empty.
  childCount_.store(count.value_or(kNoCount));
}

ErrorPtr TQAPIResponseFolderNode::initFrom(const Value& json) {
  setChildCount(std::nullopt);
  return TQAPIResponseNode::initFrom(json);
}

ErrorPtr TQAPIResponseAlbum::initFrom(const Value& json) {
  auto c = KeyedDecodingContainer::make(json);
  if (!c) return c.error();
  imageCount_ = valueOrNothing(c->decodeInteger("ImageCount"));
  return TQAPIResponseObject::initFrom(json);
}

ErrorPtr TQAPIResponseAlbumNode::initFrom(const Value& json) {
  auto c = KeyedDecodingContainer::make(json);
  if (!c) return c.error();
  // In {"Uris": {"Album": {"Album": {"ImageCount": 3}}}} the outer "Album" is the expansion and
  // the inner one the record. A failure at either level, or in the record itself, fails the whole
  // node.
  auto uris = c->nestedContainer("Uris");
  if (!uris) return uris.error();
  auto expansion = uris->nestedContainer("Album");
  if (!expansion) return expansion.error();
  auto record = expansion->decodeValue("Album");
  if (!record) return record.error();
  auto album = decode<TQAPIResponseAlbum>(**record);
  if (!album) return album.error();
  album_ = std::move(album).value();
  // The node's own keys come last, so an error in the album is reported before one in the node.
  return TQAPIResponseNode::initFrom(json);
}

#undef ORVANTA_DECODE_REQUIRED

}  // namespace OrvantaAPI
