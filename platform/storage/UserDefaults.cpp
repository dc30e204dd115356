#include "orvanta/platform/storage/UserDefaults.h"

#include <map>
#include <mutex>
#include <system_error>

#include "orvanta/platform/data/PropertyList.h"
#include "orvanta/platform/storage/UserFolders.h"
#include "orvanta/platform/system/Bundle.h"
#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaPlatform {

// One per open path; m guards values and is taken before the folder lock.
struct UserDefaults::Shared {
  std::mutex m;
  Map values;
};

namespace {

constexpr const char* kLogSubsystem = "OrvantaPlatform";
constexpr const char* kLogCategory = "UserDefaults";

std::filesystem::path defaultsFolder() {
  return userConfigFolder() / "orvanta";
}

// The name becomes a file name, so a slash would lead out of the folder. Reading bytes as unsigned
// lets UTF-8 names pass, where a signed char would be negative and fall below 0x20.
bool validFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string standardDomainName() {
  if (auto id = Bundle::main()->bundleIdentifier(); id && validFileName(*id)) return *id;
  std::error_code ec;
  // A failed read gives an empty name, which validFileName refuses, so the fixed name is used.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  return validFileName(exe) ? exe : std::string("orvanta");
}

enum class Load { Loaded, Missing, Unreadable };

Load loadFile(const std::filesystem::path& path, Map& out) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Load::Missing;
  auto v = PropertyList::readFile(path);
  if (!v || !v->asMap()) {
    SystemLog::write(
        kLogSubsystem, kLogCategory, LogType::Error,
        "The defaults file " + path.string() + " cannot be read: " +
            (v ? std::string("it holds no dictionary.") : v.error()->localizedDescription()));
    return Load::Unreadable;
  }
  out = *v->asMap();
  return Load::Loaded;
}

Result<void> save(const std::string& name, const std::filesystem::path& path, const Map& values) {
  auto written =
      PropertyList::writeFileAtomically(path, Value(values), PropertyListFormat::XML, 0600);
  if (!written)
    SystemLog::write(
        kLogSubsystem, kLogCategory, LogType::Error,
        "Cannot save the defaults " + name + ": " + written.error()->localizedDescription());
  return written;
}

std::shared_ptr<UserDefaults> open(std::string name) {
  static std::mutex registryMutex;
  // Never freed, so it stays usable while statics are destroyed at exit. The weak pointers let a
  // map go with its last handle; the next open reads the file again.
  static auto* registry = new std::map<std::string, std::weak_ptr<UserDefaults::Shared>>();
  auto folder = defaultsFolder();
  auto path = folder / (name + ".plist");
  std::lock_guard l(registryMutex);
  auto& slot = (*registry)[path.string()];
  auto shared = slot.lock();
  if (!shared) {
    shared = std::make_shared<UserDefaults::Shared>();
    loadFile(path, shared->values);
    slot = shared;
  }
  return std::make_shared<UserDefaults>(std::move(name), std::move(path), std::move(shared));
}

}  // namespace

UserDefaults::UserDefaults(std::string name, std::filesystem::path path,
                           std::shared_ptr<Shared> shared)
    : name_(std::move(name)), path_(std::move(path)), shared_(std::move(shared)) {}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  return open(standardDomainName());
}

std::shared_ptr<UserDefaults> UserDefaults::suite(std::string_view name) {
  // The standard domain's own name is refused here; it is reached through standard().
  if (!validFileName(name) || name == "NSGlobalDomain" || name == standardDomainName())
    return nullptr;
  return open(std::string(name));
}

std::optional<Value> UserDefaults::object(std::string_view key) const {
  std::lock_guard l(shared_->m);
  if (const Value* v = shared_->values.find(key)) return *v;
  return std::nullopt;
}

void UserDefaults::set(std::string_view key, Value value) {
  // Must come before the lock: remove() takes the same mutex, which is not recursive.
  if (value.isNull()) {
    (void)remove(key);
    return;
  }
  // The bytes are discarded; this only tests the value before it joins a map that is saved as a
  // whole.
  if (auto check = PropertyList::serialize(value, PropertyListFormat::Binary); !check) {
    SystemLog::write(kLogSubsystem, kLogCategory, LogType::Error,
                     "Refusing to store " + std::string(key) + " in the defaults " + name_ + ": " +
                         check.error()->localizedDescription());
    return;
  }
  std::lock_guard l(shared_->m);
  makePrivateFolder(path_.parent_path());
  FolderLock lock(path_.parent_path());
  // Picks up keys saved elsewhere: with a in memory and a, b on disk, setting c writes a, b and c.
  // Without it b would be lost.
  loadFile(path_, shared_->values);
  shared_->values.set(std::string(key), std::move(value));
  (void)save(name_, path_, shared_->values);
}

Result<void> UserDefaults::remove(std::string_view key) {
  std::lock_guard l(shared_->m);
  std::error_code ec;
  // Without a folder there is no file to change, so only memory is updated and nothing is created.
  if (!std::filesystem::is_directory(path_.parent_path(), ec)) {
    shared_->values.erase(key);
    return {};
  }
  FolderLock lock(path_.parent_path());
  loadFile(path_, shared_->values);
  const Value* stored = shared_->values.find(key);
  if (!stored) return {};
  // Copied because erase ends the life of what stored points to, and a failed save needs the value
  // back.
  Value removed = *stored;
  shared_->values.erase(key);
  auto written = save(name_, path_, shared_->values);
  // The file still holds the entry, so this process keeps seeing it too.
  if (!written) shared_->values.set(std::string(key), std::move(removed));
  return written;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  auto v = object(key);
  if (v && v->asString()) return *v->asString();
  return std::nullopt;
}

bool UserDefaults::boolean(std::string_view key) const {
  auto v = object(key);
  if (!v) return false;
  if (auto b = v->asBool()) return *b;
  // A stored 2 counts as true.
  if (auto i = v->asInteger()) return *i != 0;
  return false;
}

std::int64_t UserDefaults::integer(std::string_view key) const {
  auto v = object(key);
  if (!v) return 0;
  if (auto i = v->asExactInteger()) return *i;
  if (auto b = v->asBool()) return *b ? 1 : 0;
  // A missing key gives 0 too; object() tells the two apart.
  return 0;
}

std::optional<Data> UserDefaults::data(std::string_view key) const {
  auto v = object(key);
  if (v && v->asData()) return *v->asData();
  return std::nullopt;
}

Map UserDefaults::dictionaryRepresentation() const {
  std::lock_guard l(shared_->m);
  return shared_->values;
}

bool UserDefaults::synchronize() {
  std::lock_guard l(shared_->m);
  Map fresh;
  switch (loadFile(path_, fresh)) {
    case Load::Loaded:
      shared_->values = std::move(fresh);
      return true;
    // A missing file counts as an empty domain, so the values in memory are dropped.
    case Load::Missing:
      shared_->values = Map{};
      return true;
    // The values in memory stay as they were.
    case Load::Unreadable:
      return false;
  }
  return false;
}

}  // namespace OrvantaPlatform
