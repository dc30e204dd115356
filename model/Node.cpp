/*
 * Answers an album node's URI and image count from its album record, or with an empty string and
 * no count when there is none.
 */
#include "orvanta/model/Node.h"

namespace OrvantaModel {

std::string AlbumNode::albumUri() const {
  auto a = album();
  return a ? a->uri() : std::string();
}

std::optional<std::int64_t> AlbumNode::imageCount() const {
  auto a = album();
  return a ? a->imageCount() : std::nullopt;
}

}  // namespace OrvantaModel
