/*
 * Serves files from a map in memory. The route looks the name up at each request, so what setFile
 * or removeFile changes shows in the next answer.
 */
#include "orvanta/testing/areas/DownloadsArea.h"

#include <utility>

namespace OrvantaTesting {

void DownloadsArea::addRoutes(RouteTable& routes) {
  routes.add(ServiceFamily::Web, {"GET", "HEAD"}, std::string(kPathPrefix) + "{name}",
             [this](RouteCall& call) {
               auto file = files_.find(call["name"]);
               if (file == files_.end()) {
                 return textResponse(
                     404, "<!DOCTYPE html><html><body><h1>Not Found</h1></body></html>\n",
                     "text/html; charset=utf-8");
               }
               return textResponse(200, file->second.bytes, file->second.contentType);
             });
}

void DownloadsArea::setFile(const std::string& name, std::string bytes, std::string contentType) {
  // A name already in use gets both new bytes and a new content type.
  files_[name] = File{std::move(bytes), std::move(contentType)};
}

void DownloadsArea::removeFile(const std::string& name) {
  // Erasing a name that holds no file does nothing.
  files_.erase(name);
}

std::string DownloadsArea::url(const std::string& name) const {
  // The name goes in as it stands, without percent-encoding.
  return "https://" + service_.wwwHost + kPathPrefix + name;
}

}  // namespace OrvantaTesting
