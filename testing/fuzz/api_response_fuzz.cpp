// The API layer's reading of service answers: the response envelope, the
// node, folder, album and album-node records of the model, upload limits,
// the cart, and the file-types table.

#include <memory>
#include <set>
#include <vector>

#include "orvanta/api/TQAPIResponse.h"
#include "orvanta/api/TQAPIResponseCart.h"
#include "orvanta/api/TQAPIResponseNode.h"
#include "orvanta/api/TQAPIResponseObject.h"
#include "orvanta/api/TQAPIResponseUploadLimits.h"
#include "orvanta/model/ComponentFileTypes.h"
#include "orvanta/model/NodeType.h"
#include "orvanta/testing/fuzz/FuzzSupport.h"

using OrvantaAPI::TQAPIResponseObject;
using OrvantaFuzz::check;
using OrvantaPlatform::Value;

namespace {

// The records an answer may hold: the body itself, its "Response" and the
// objects and lists of objects directly under "Response".
std::vector<const Value*> records(const Value& body) {
  // The pointers refer into body, which must outlive the result. For {"Response": {"A": {}, "B":
  // [{}, 3]}} the list holds four: the body, "Response", "A" and the first item of "B". The number
  // is skipped, and deeper objects are not visited.
  std::vector<const Value*> out{&body};
  const Value* response = body.get("Response");
  if (!response) return out;
  out.push_back(response);
  if (const auto* map = response->asMap()) {
    for (const auto& [key, member] : *map) {
      if (member.isMap()) out.push_back(&member);
      if (const auto* list = member.asArray())
        for (const auto& item : *list)
          if (item.isMap()) out.push_back(&item);
    }
  }
  return out;
}

// Compares each accessor with the same key read straight from the JSON, so a field that decoding
// drops or alters is caught.
void checkNode(const OrvantaAPI::TQAPIResponseNode& node, const Value& json) {
  check(json.getString("Name") == node.name(), "a node's name is its \"Name\"");
  check(json.getString("NodeID") == node.nodeID(), "a node's id is its \"NodeID\"");
  check(json.getString("UrlName") == node.urlName(), "a node's URL name is its \"UrlName\"");
  check(json.getString("WebUri") == node.webUri(), "a node's web URI is its \"WebUri\"");
  check(json.getString("Type") == std::string(OrvantaModel::rawValue(node.nodeType())),
        "a node's type is its \"Type\"");
  // Compared only when hasChildren() tests true; otherwise the JSON value is not looked at.
  if (node.hasChildren()) check(json.getBool("HasChildren") == node.hasChildren(), "HasChildren");
}

// Rebuilds the union of extensions from the single limits and expects the combined set to equal
// it, with nothing missing and nothing extra.
void checkUploadLimits(const OrvantaAPI::TQAPIResponseUploadLimits& limits) {
  std::set<std::string> extensions;
  for (const auto& limit : limits.allUploadLimits()) {
    check(limit != nullptr, "every listed limit is there");
    const auto accepted = limit->acceptedFileExtensions();
    extensions.insert(accepted.begin(), accepted.end());
    check(accepted.size() <= limit->acceptedFileTypes().size(),
          "one extension per file type at most");
    // Only the presence of a limit for that type is required, not that it is this same object, so
    // a repeated type passes.
    check(OrvantaModel::uploadLimit(limits, limit->type()) != nullptr,
          "a listed limit's type has a slot");
  }
  check(extensions == limits.allAcceptedFileExtensions(),
        "the accepted extensions are the union of the limits'");
}

// Tries each record type on the same JSON, whatever the record really is; a refusal is a normal
// outcome. Beyond the field values it checks how the outcomes relate: a node or an album must also
// decode as a plain object, and an album node as a node.
void decodeRecord(const Value& json) {
  auto limits = TQAPIResponseObject::decode<OrvantaAPI::TQAPIResponseUploadLimits>(json);
  if (limits) checkUploadLimits(**limits);
  auto cart = TQAPIResponseObject::decode<OrvantaAPI::TQAPIResponseCart>(json);
  if (cart) {
    check(json.getInteger("ItemCount").value_or(0) == (*cart)->itemCount(),
          "a cart's count is its \"ItemCount\" or 0");
    check(json.getString("WebUri") == (*cart)->webURI(), "a cart's web URI is its \"WebUri\"");
  }
  // The second reading is compared with the first, not with the JSON, so entries the first
  // decoding ignored do not count as a loss.
  if (auto types = OrvantaModel::ComponentFileTypes::decode(json)) {
    auto again = OrvantaModel::ComponentFileTypes::decode((*types)->encode());
    check(again && (*again)->values() == (*types)->values(), "file types read back the same");
  }

  // Kept outside an if, since the node and album checks below need to know whether this decoding
  // succeeded.
  auto object = TQAPIResponseObject::decode<TQAPIResponseObject>(json);
  if (object) check(json.getString("Uri") == (*object)->uri(), "a record's URI is its \"Uri\"");

  auto node = TQAPIResponseObject::decode<OrvantaAPI::TQAPIResponseNode>(json);
  if (node) {
    check(object.ok(), "a node is a record");
    checkNode(**node, json);
  }
  auto folder = TQAPIResponseObject::decode<OrvantaAPI::TQAPIResponseFolderNode>(json);
  // Holds in both directions: neither type may accept a record that the other refuses.
  check(folder.ok() == node.ok(), "a folder decodes exactly as a node does");
  if (folder) check(!(*folder)->childCount(), "a decoded folder has no child count yet");

  auto album = TQAPIResponseObject::decode<OrvantaAPI::TQAPIResponseAlbum>(json);
  if (album) {
    check(object.ok(), "an album is a record");
    check(json.getInteger("ImageCount") == (*album)->imageCount(),
          "an album's image count is its \"ImageCount\"");
  }
  auto albumNode = TQAPIResponseObject::decode<OrvantaAPI::TQAPIResponseAlbumNode>(json);
  if (albumNode) {
    check(node.ok(), "an album node is a node");
    check((*albumNode)->album() != nullptr, "an album node has its album");
    (void)(*albumNode)->albumUri();
    (void)(*albumNode)->imageCount();
  }

  // The dictionary form agrees with decoding; each value came from JSON.
  if (const auto* map = json.asMap()) {
    // Both sides are reduced to success or failure; the contents of the two nodes are not
    // compared.
    check((TQAPIResponseObject::createInstance<OrvantaAPI::TQAPIResponseNode>(*map) != nullptr) ==
              node.ok(),
          "a node is made from its dictionary exactly when it decodes");
    check((TQAPIResponseObject::createInstance<OrvantaAPI::TQAPIResponseAlbumNode>(*map) !=
           nullptr) == albumNode.ok(),
          "an album node is made from its dictionary exactly when it decodes");
  }
}

}  // namespace

// Sends the same bytes down two paths: through the response envelope, and through the JSON parser
// into the single record types.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = OrvantaFuzz::bytes(data, size);
  const OrvantaAPI::TQAPIResponse response(nullptr, body, nullptr);
  (void)response.utf8();
  // Without a JSON object both accessors must come back empty. With one, their values are
  // unconstrained and the calls only exercise the reading.
  if (!response.json) {
    check(!response.responseCode() && !response.problems(), "no envelope without a JSON object");
  } else {
    (void)response.responseCode();
    (void)response.problems();
  }

  auto parsed = Value::fromJSON(body);
  if (!parsed) {
    // createInstance also takes raw bytes; it must return null for what the parser refuses, rather
    // than a node with empty fields.
    check(TQAPIResponseObject::createInstance<OrvantaAPI::TQAPIResponseNode>(body) == nullptr,
          "no node from text that is not JSON");
    return 0;
  }
  // The record pointers lead into parsed, which stays alive and unchanged throughout the loop.
  for (const Value* record : records(*parsed)) decodeRecord(*record);
  return 0;
}
