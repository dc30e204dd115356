#pragma once

// The duplicate check: which of the user's images (optionally below one of
// the user's nodes) have the MD5 digests asked about. A test may seed images
// without an upload and mark images deleted: their matches carry a
// "Deleted" member with the value the test gives.

#include <map>
#include <optional>
#include <string>

#include "orvanta/testing/ServiceArea.h"

namespace OrvantaTesting {

class DuplicateCheckArea : public ServiceArea {
 public:
  using ServiceArea::ServiceArea;
  void addRoutes(RouteTable& routes) override;

  // Stores an image with these bytes in the user's album node
  // ("/api/v2/node/<id>"), as an upload would; returns its image key, or
  // empty when the user has no such album node.
  std::string addImage(const std::string& user, const std::string& albumNodeUri,
                       const std::string& fileName, const std::string& bytes);
  // The "Deleted" member of the image's matches (any value, null included);
  // std::nullopt takes the mark away.
  void setDeleted(const std::string& imageKey, std::optional<Value> mark);

 private:
  HttpResponse imageSignature(RouteCall& call);

  std::map<std::string, Value> deleted_;
};

}  // namespace OrvantaTesting
