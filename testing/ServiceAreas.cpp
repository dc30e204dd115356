// The emulator's service areas: one line each. Routes are tried in this
// order, and the host names keep it in the certificate and the routing.

#include "orvanta/testing/ServiceArea.h"
#include "orvanta/testing/areas/CartArea.h"
#include "orvanta/testing/areas/CollectorArea.h"
#include "orvanta/testing/areas/DownloadsArea.h"
#include "orvanta/testing/areas/DuplicateCheckArea.h"
#include "orvanta/testing/areas/FeatureFlagsArea.h"
#include "orvanta/testing/areas/NodesArea.h"
#include "orvanta/testing/areas/SignInArea.h"
#include "orvanta/testing/areas/UploadArea.h"
#include "orvanta/testing/areas/UploadLimitsArea.h"
#include "orvanta/testing/areas/WebArea.h"

namespace OrvantaTesting {

std::vector<std::unique_ptr<ServiceArea>> makeServiceAreas(ServiceContext& service) {
  std::vector<std::unique_ptr<ServiceArea>> areas;
  areas.push_back(std::make_unique<SignInArea>(service));
  areas.push_back(std::make_unique<NodesArea>(service));
  areas.push_back(std::make_unique<UploadArea>(service));
  // Before the web pages, whose route takes every other path of www.
  areas.push_back(std::make_unique<DownloadsArea>(service));
  areas.push_back(std::make_unique<WebArea>(service));
  areas.push_back(std::make_unique<CollectorArea>(service));
  areas.push_back(std::make_unique<CartArea>(service));
  areas.push_back(std::make_unique<FeatureFlagsArea>(service));
  areas.push_back(std::make_unique<UploadLimitsArea>(service));
  areas.push_back(std::make_unique<DuplicateCheckArea>(service));
  return areas;
}

}  // namespace OrvantaTesting
