/*
 * Keeps settings as property-list files in the user's configuration folder, one file for each
 * domain name. Objects opened for the same path in one process share a single set of values, found
 * through a registry of weak pointers. Reads are answered from memory. A change takes the mutex,
 * then a lock on the folder, reads the file again, applies the change and replaces the whole file,
 * so keys written by other processes survive.
 */
#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/Bundle.h"
#include "platform/PropertyList.h"
#include "platform/SystemLog.h"

namespace OrvantaPlatform {

// The values of one file, shared by the UserDefaults objects open on it. Hold m for any access to
// values.
struct UserDefaults::Shared {
  std::mutex m;
  Map values;
};

namespace {

constexpr const char* kLogSubsystem = "OrvantaPlatform";
constexpr const char* kLogCategory = "UserDefaults";

std::filesystem::path homeFolder() {
  // An empty HOME counts as unset. The account database is asked next, and /tmp is the last
  // resort.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

std::filesystem::path defaultsFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base =
      (xdg && *xdg == '/') ? std::filesystem::path(xdg) : homeFolder() / ".config";
  return base / "orvanta";
}

// The name becomes a single path component, so separators, control characters and the two dot
// names are refused. With at most 200 bytes, the name plus ".plist" stays below the usual limit of
// 255.
bool validFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string standardDomainName() {
  if (auto id = Bundle::main()->bundleIdentifier(); id && validFileName(*id)) return *id;
  std::error_code ec;
  // When the link cannot be read the result is an empty name, which fails the check below and
  // selects the fixed name.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  return validFileName(exe) ? exe : std::string("orvanta");
}

// Creates the folder (and missing parents) private to the user.
void makeFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  // mkdir creates one level only, so the parents come first. The recursion ends at a folder that
  // exists or at the root.
  if (dir.has_parent_path() && dir.parent_path() != dir) makeFolder(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

// Holds an exclusive advisory lock on the folder while it lives, so that
// read-change-write cycles of other processes do not interleave.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // Waits until the current holder lets go. The lock belongs to this open descriptor, so closing
    // it in the destructor releases the lock.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// Missing and Unreadable are kept apart because synchronize() empties the values for the first and
// leaves them alone for the second.
enum class Load { Loaded, Missing, Unreadable };

// Writes to out only when the result is Loaded, so callers can pass their live values and keep
// them if the file is absent or does not hold a map.
Load loadFile(const std::filesystem::path& path, Map& out) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Load::Missing;
  auto v = PropertyList::readFile(path);
  if (!v || !v->asMap()) return Load::Unreadable;
  out = *v->asMap();
  return Load::Loaded;
}

std::shared_ptr<UserDefaults> open(std::string name) {
  static std::mutex registryMutex;
  // Allocated once and not destroyed, so it stays usable while other statics are torn down. The
  // weak pointers let the values go with their last user; the next open then reads the file again.
  static auto* registry = new std::map<std::string, std::weak_ptr<UserDefaults::Shared>>();
  auto folder = defaultsFolder();
  auto path = folder / (name + ".plist");
  // Held while the file is loaded too, so two threads opening the same path end up with one
  // Shared.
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
  // The standard domain has its own accessor, so asking for it as a suite gives null, as does a
  // name that cannot be a file name.
  if (!validFileName(name) || name == "NSGlobalDomain" || name == standardDomainName())
    return nullptr;
  return open(std::string(name));
}

std::optional<Value> UserDefaults::object(std::string_view key) const {
  std::lock_guard l(shared_->m);
  // The value is copied out while the mutex is held, since the pointer is good only until the map
  // changes.
  if (const Value* v = shared_->values.find(key)) return *v;
  return std::nullopt;
}

void UserDefaults::set(std::string_view key, Value value) {
  if (value.isNull()) return remove(key);
  // The whole map is written each time, so one value that cannot be serialized would make later
  // saves of the other keys fail too. It is turned away before it gets into the map.
  if (auto check = PropertyList::serialize(value, PropertyListFormat::Binary); !check) {
    SystemLog::write(kLogSubsystem, kLogCategory, LogType::Error,
                     "Refusing to store " + std::string(key) + " in the defaults " + name_ + ": " +
                         check.error()->localizedDescription());
    return;
  }
  std::lock_guard l(shared_->m);
  makeFolder(path_.parent_path());
  FolderLock lock(path_.parent_path());
  // Picks up what other processes saved since the last read. Without this, writing the map back
  // would undo their changes.
  loadFile(path_, shared_->values);
  shared_->values.set(std::string(key), std::move(value));
  auto written = PropertyList::writeFileAtomically(path_, Value(shared_->values),
                                                   PropertyListFormat::XML, 0600);
  // A failed save is logged only; the new value stays readable in memory.
  if (!written)
    SystemLog::write(
        kLogSubsystem, kLogCategory, LogType::Error,
        "Cannot save the defaults " + name_ + ": " + written.error()->localizedDescription());
}

void UserDefaults::remove(std::string_view key) {
  std::lock_guard l(shared_->m);
  std::error_code ec;
  // Without a folder there is no file to update, and removing a key should not create one.
  if (!std::filesystem::is_directory(path_.parent_path(), ec)) {
    shared_->values.erase(key);
    return;
  }
  FolderLock lock(path_.parent_path());
  loadFile(path_, shared_->values);
  // An absent key ends here, which spares a rewrite of an unchanged file.
  if (!shared_->values.erase(key)) return;
  auto written = PropertyList::writeFileAtomically(path_, Value(shared_->values),
                                                   PropertyListFormat::XML, 0600);
  if (!written)
    SystemLog::write(
        kLogSubsystem, kLogCategory, LogType::Error,
        "Cannot save the defaults " + name_ + ": " + written.error()->localizedDescription());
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
  // A stored integer counts as true unless it is 0. Reals and strings yield false.
  if (auto i = v->asInteger()) return *i != 0;
  return false;
}

std::int64_t UserDefaults::integer(std::string_view key) const {
  auto v = object(key);
  if (!v) return 0;
  // Whole reals count as integers: 3.0 gives 3, while 3.5 gives 0. A boolean gives 1 or 0.
  if (auto i = v->asExactInteger()) return *i;
  if (auto b = v->asBool()) return *b ? 1 : 0;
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
  // Loads into a separate map so that a file that cannot be read leaves the current values as they
  // were. A missing file is a success with no values.
  Map fresh;
  switch (loadFile(path_, fresh)) {
    case Load::Loaded:
      shared_->values = std::move(fresh);
      return true;
    case Load::Missing:
      shared_->values = Map{};
      return true;
    case Load::Unreadable:
      return false;
  }
  return false;
}

}  // namespace OrvantaPlatform
