#pragma once

// One area of the emulated service: the routes of one concern (sign-in,
// nodes, uploads, the collector, ...) and the settings it offers to tests.
// Every area is made once per emulator by makeServiceAreas() and runs with
// the service's lock held: in its route handlers, and in the calls that
// ServiceRouter::withArea() makes for tests.

#include <memory>
#include <vector>

#include "orvanta/testing/RouteTable.h"
#include "orvanta/testing/ServiceContext.h"

namespace OrvantaTesting {

class ServiceArea {
 public:
  explicit ServiceArea(ServiceContext& service) : service_(service) {}
  virtual ~ServiceArea() = default;
  ServiceArea(const ServiceArea&) = delete;
  ServiceArea& operator=(const ServiceArea&) = delete;

  // Registers the area's routes, filters, resources and host names.
  virtual void addRoutes(RouteTable& routes) = 0;

 protected:
  ServiceContext& service_;
};

// Every area, in the order their registrations are made (ServiceAreas.cpp).
std::vector<std::unique_ptr<ServiceArea>> makeServiceAreas(ServiceContext& service);

}  // namespace OrvantaTesting
