#pragma once

// Files to download: GET (or HEAD) https://www.<domain>/downloads/<name>
// answers the bytes a test put there, with their content type, and 404 with
// a small HTML page for a name that holds none. Faults apply by path as
// anywhere else (a stall, a dropped answer, a status).

#include <map>
#include <string>

#include "orvanta/testing/ServiceArea.h"

namespace OrvantaTesting {

class DownloadsArea : public ServiceArea {
 public:
  static constexpr const char* kPathPrefix = "/downloads/";

  using ServiceArea::ServiceArea;
  void addRoutes(RouteTable& routes) override;

  // name may hold "/" (a folder of files).
  void setFile(const std::string& name, std::string bytes,
               std::string contentType = "application/octet-stream");
  void removeFile(const std::string& name);
  // "https://www.<domain>/downloads/<name>"
  std::string url(const std::string& name) const;

 private:
  struct File {
    std::string bytes;
    std::string contentType;
  };
  std::map<std::string, File> files_;
};

}  // namespace OrvantaTesting
