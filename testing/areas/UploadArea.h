#pragma once

// The upload host: one signed PUT per file into an album, a node, an image
// it replaces, or the "Bio" system album; the file kept byte for byte.

#include "orvanta/testing/ServiceArea.h"

namespace OrvantaTesting {

class UploadArea : public ServiceArea {
 public:
  using ServiceArea::ServiceArea;
  void addRoutes(RouteTable& routes) override;

 private:
  HttpResponse upload(RouteCall& call);
};

}  // namespace OrvantaTesting
