#include "orvanta/platform/system/Bundle.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "orvanta/platform/data/PropertyList.h"

namespace OrvantaPlatform {

namespace {

namespace fs = std::filesystem;

std::mutex gMainMutex;
// The pointer is allocated and not freed, so the main bundle can still be asked for while static
// objects are being destroyed.
std::shared_ptr<const Bundle>* gMain = new std::shared_ptr<const Bundle>();

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// <root>/Contents/<folder>/<binary> belongs to <root>; anything else to its folder.
fs::path bundleRootForBinary(const fs::path& binary) {
  // With /opt/app/Contents/Linux/app the folder is .../Contents/Linux, whose parent is named
  // Contents, so the root is /opt/app. With /usr/bin/app the root is /usr/bin.
  fs::path dir = binary.parent_path();
  if (dir.has_parent_path() && dir.parent_path().filename() == "Contents")
    return dir.parent_path().parent_path();
  return dir;
}

Map readDictionary(const fs::path& file) {
  if (!isFile(file)) return {};
  auto v = PropertyList::readFile(file);
  // A file that cannot be parsed and one whose top level is not a dictionary both count as empty.
  if (!v || !v->asMap()) return {};
  return *v->asMap();
}

// Preferred languages, best first: "de_DE", then "de", ..., then "en".
std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  // Cuts off the encoding and modifier, then adds the full tag and its bare language unless
  // already listed: "de_DE.UTF-8" gives "de_DE" and "de". "C" and "POSIX" name no language and are
  // dropped.
  auto add = [&](std::string tag) {
    if (auto cut = tag.find_first_of(".@"); cut != std::string::npos) tag.resize(cut);
    if (tag.empty() || tag == "C" || tag == "POSIX") return;
    for (const std::string& t : {tag, tag.substr(0, tag.find('_'))})
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string s = list;
    std::size_t start = 0;
    // Splits at colons. An empty piece, as after a trailing colon, reaches add() and is dropped
    // there.
    while (start <= s.size()) {
      auto end = s.find(':', start);
      add(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // The first variable that is set and non-empty decides; the later ones are not looked at, even
  // when its value is "C".
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(var); v && *v) {
      add(v);
      break;
    }
  }
  add("en");
  return out;
}

Map readStrings(const fs::path& resources) {
  for (const auto& lang : preferredLanguages()) {
    fs::path file = resources / (lang + ".lproj") / "Localizable.strings";
    // The first language with a file wins outright. Tables are not merged, so a key missing there
    // is not searched for in the next language.
    if (isFile(file)) return readDictionary(file);
  }
  return readDictionary(resources / "Localizable.strings");
}

// Keeps a resource name from leading out of the resource folder.
bool plainName(std::string_view s) {
  return s.find('/') == std::string_view::npos && s != "." && s != "..";
}

std::shared_ptr<const Bundle> bundleOfBinary(const fs::path& binary) {
  std::error_code ec;
  // Links are resolved first, so that a binary reached through a link finds the bundle it really
  // lies in. If that fails, the path is used as given.
  fs::path real = fs::weakly_canonical(binary, ec);
  if (ec) real = binary;
  if (auto b = Bundle::atPath(bundleRootForBinary(real))) return b;
  // When the root cannot be opened as a folder, an empty bundle with that path stands in, so the
  // result is not null.
  return Bundle::make(bundleRootForBinary(real), {});
}

}  // namespace

Bundle::Bundle(fs::path path, fs::path content, Map info, Map strings)
    : path_(std::move(path)),
      content_(std::move(content)),
      info_(std::move(info)),
      strings_(std::move(strings)) {}

std::shared_ptr<const Bundle> Bundle::main() {
  std::lock_guard l(gMainMutex);
  if (!*gMain) {
    std::error_code ec;
    // If the link cannot be read, the current folder becomes the path of an otherwise empty
    // bundle.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    *gMain = ec ? Bundle::make(fs::current_path(ec), {}) : bundleOfBinary(exe);
  }
  return *gMain;
}

void Bundle::setMain(std::shared_ptr<const Bundle> bundle) {
  std::lock_guard l(gMainMutex);
  *gMain = std::move(bundle);
}

std::shared_ptr<const Bundle> Bundle::atPath(const fs::path& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_directory(path, ec)) return nullptr;
  fs::path content = fs::is_directory(path / "Contents", ec) ? path / "Contents" : path;
  Map info = readDictionary(content / "Info.plist");
  Map strings = readStrings(content / "Resources");
  return std::make_shared<Bundle>(path, std::move(content), std::move(info), std::move(strings));
}

std::shared_ptr<const Bundle> Bundle::containing(const void* address) {
  Dl_info info{};
  // dladdr returns 0 when the address lies in no loaded object.
  if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname || !*info.dli_fname)
    return nullptr;
  fs::path binary = info.dli_fname;
  // The main executable may be reported by its bare invocation name.
  if (binary.is_relative() && !isFile(binary)) {
    std::error_code ec;
    binary = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return nullptr;
  }
  return bundleOfBinary(binary);
}

std::shared_ptr<const Bundle> Bundle::make(fs::path path, Map info, Map strings) {
  // This copy has to be made before path is moved from in the next statement.
  fs::path content = path;
  return std::make_shared<Bundle>(std::move(path), std::move(content), std::move(info),
                                  std::move(strings));
}

fs::path Bundle::resourcePath() const {
  return content_ / "Resources";
}

std::optional<fs::path> Bundle::pathForResource(std::string_view name,
                                                std::string_view extension) const {
  if (name.empty() || !plainName(name) || !plainName(extension)) return std::nullopt;
  std::string file(name);
  if (!extension.empty()) file += "." + std::string(extension);
  fs::path p = resourcePath() / file;
  if (!isFile(p)) return std::nullopt;
  return p;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  const Value* v = info_.find("CFBundleIdentifier");
  if (v && v->asString() && !v->asString()->empty()) return *v->asString();
  return std::nullopt;
}

const Value* Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  return info_.find(key);
}

std::string Bundle::localizedString(std::string_view key, std::string_view value) const {
  // An entry that is not a string is treated like a missing one.
  if (const Value* v = strings_.find(key); v && v->asString()) return *v->asString();
  return std::string(value.empty() ? key : value);
}

}  // namespace OrvantaPlatform
