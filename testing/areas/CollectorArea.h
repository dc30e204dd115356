#pragma once

// The analytics collector: tracker payloads by POST and pixel requests by
// GET, each checked against the tracker protocol (400 and nothing stored
// otherwise); while "down" it answers 503 and stores nothing.

#include "orvanta/testing/ServiceArea.h"

namespace OrvantaTesting {

class CollectorArea : public ServiceArea {
 public:
  using ServiceArea::ServiceArea;
  void addRoutes(RouteTable& routes) override;

  void setDown(bool down) { down_ = down; }

 private:
  HttpResponse post(RouteCall& call);
  HttpResponse pixel(RouteCall& call);

  bool down_ = false;
};

}  // namespace OrvantaTesting
