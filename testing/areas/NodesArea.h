#pragma once

// The API's users and nodes: the signed-in user, users, the node tree with
// its albums and images as resources (for GET and for expansions), and node
// creation with its checks and conflicts. Also seeds and reads nodes for
// tests.

#include <optional>
#include <string>
#include <vector>

#include "orvanta/testing/ServiceArea.h"

namespace OrvantaTesting {

class NodesArea : public ServiceArea {
 public:
  using ServiceArea::ServiceArea;
  void addRoutes(RouteTable& routes) override;

  std::vector<Value> nodesOf(const std::string& user);
  std::string addNode(const std::string& user, const std::string& type, const std::string& name,
                      const std::string& urlName, const std::string& parentUri,
                      const std::string& privacy);
  bool setAlbumImageCount(const std::string& user, const std::string& albumUrlName, int count);
  std::optional<int> albumImageCount(const std::string& user, const std::string& albumUrlName);

 private:
  HttpResponse authUser(RouteCall& call);
  HttpResponse createChild(RouteCall& call);

  ResolvedResource node(const std::string& id, const std::string& action);
  ResolvedResource album(const std::string& key, const std::string& action);
  ResolvedResource albumImage(const std::string& albumKey, const std::string& image);
  ResolvedResource highlight(const std::string& nodeId);
  ResolvedResource image(const std::string& key, const std::string& action,
                         const OrvantaPlatform::Map& args);
  ResolvedResource user(const std::string& name, const std::string& action);
  AlbumRecord* albumNamed(const std::string& user, const std::string& albumUrlName);
};

}  // namespace OrvantaTesting
