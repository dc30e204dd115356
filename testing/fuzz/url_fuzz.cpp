// URLs from the service (Location headers, web and upload addresses) and
// from the host (file paths). The input's first line is a URL; the rest is a
// reference to resolve against it and a path component to add to it.

#include <string>

#include "orvanta/platform/net/URL.h"
#include "orvanta/testing/fuzz/FuzzSupport.h"

using OrvantaFuzz::check;
using OrvantaPlatform::URL;

namespace {

// Everything a URL offers, read once; each part lies inside the text.
void readAll(const URL& url) {
  const std::string& text = url.absoluteString();
  auto inside = [&](const std::optional<std::string>& part) {
    if (part) check(text.find(*part) != std::string::npos, "a part is taken from the text");
  };
  check(!url.scheme().empty(), "a parsed URL has a scheme");
  inside(url.host());
  inside(url.query());
  inside(url.fragment());
  check(text.find(url.percentEncodedPath()) != std::string::npos, "the path is in the text");
  if (auto port = url.port()) check(*port >= 0 && *port <= 65535, "a port is in range");
  (void)url.user();
  (void)url.password();
  (void)url.path();
  (void)url.pathExtension();
  (void)url.isFileURL();
  if (auto items = url.queryItems()) check(url.query().has_value(), "query items need a query");
  (void)url.lastPathComponent();

  // The text is kept as written, so it parses back to the same URL.
  auto again = URL::parse(text);
  check(again.has_value() && *again == url, "a URL's text parses back to the same URL");
}

void useComponent(const URL& url, std::string_view component) {
  URL appended = url.appendingPathComponent(component);
  readAll(appended);
  check(appended.query() == url.query() && appended.fragment() == url.fragment(),
        "adding a component keeps the query and fragment");
  if (!component.empty() && component.find('/') == std::string_view::npos)
    check(appended.lastPathComponent() == component,
          "an added component becomes the last path component");
  readAll(url.deletingLastPathComponent());
  readAll(appended.deletingLastPathComponent());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [first, rest] = OrvantaFuzz::splitAtNewline(OrvantaFuzz::text(data, size));
  auto [reference, component] = OrvantaFuzz::splitAtNewline(rest);

  (void)OrvantaPlatform::percentDecode(first);
  if (!first.empty() && first.front() == '/' && first.find('\0') == std::string_view::npos) {
    URL file = URL::fileURL(first);
    readAll(file);
    check(file.isFileURL(), "a file URL has the file scheme");
    std::string path(first);
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    check(file.path() == path, "a file URL keeps its path");
  }

  auto url = URL::parse(first);
  if (!url) return 0;
  readAll(*url);
  if (auto resolved = URL::parse(reference, *url)) readAll(*resolved);
  useComponent(*url, component);
  return 0;
}
