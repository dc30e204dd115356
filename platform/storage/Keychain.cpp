/*
 * Stores generic-password items behind one interface, in the desktop's Secret Service, in a
 * property-list file or in memory. The static Keychain calls forward to a single process-wide
 * backend, chosen on first use unless one was set before. The memory and file backends share the
 * list rules in ItemList, while the Secret Service backend searches the service and filters the
 * results with the same matching functions. Each of these three guards its calls with its own
 * mutex. Results travel as status numbers; details of file and service failures go to the log.
 */
#include "orvanta/platform/storage/Keychain.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "orvanta/platform/data/PropertyList.h"
#include "orvanta/platform/data/UUID.h"
#include "orvanta/platform/storage/UserFolders.h"
#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaPlatform {

namespace {

constexpr const char* kLogSubsystem = "OrvantaPlatform";
constexpr const char* kLogCategory = "Keychain";
constexpr const char* kErrorDomain = "OrvantaPlatform.Keychain";
constexpr const char* kProbeService = "com.orvanta.Keychain.accessCheck";

void logError(const std::string& message) {
  SystemLog::write(kLogSubsystem, kLogCategory, LogType::Error, message);
}

ErrorPtr accessError(int status, const std::string& message) {
  return makeError(kErrorDomain, status, message);
}

// Capitalises an ASCII first letter so that a location can open a sentence: 'a' is 97, and 97 - 32
// is 65, 'A'. Other first characters stay as they are.
std::string sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

// A field the query leaves unset matches anything, so a query with just a class matches all items
// of that class. The optional fields are compared as optionals: an item without generic does not
// match a query that sets it, even to empty data.
bool matches(const KeychainQuery& q, const KeychainItem& i) {
  return q.itemClass == i.itemClass && (!q.service || *q.service == i.service) &&
         (!q.account || *q.account == i.account) && (!q.generic || q.generic == i.generic) &&
         (!q.accessGroup || q.accessGroup == i.accessGroup) &&
         (!q.accessible || q.accessible == i.accessible);
}

// What makes two items duplicates. Data, generic and accessible do not count, and a missing access
// group differs from every group that is set, so the same service and account can exist once
// without a group and once in each group.
bool sameIdentity(const KeychainItem& a, const KeychainItem& b) {
  return a.itemClass == b.itemClass && a.service == b.service && a.account == b.account &&
         a.accessGroup == b.accessGroup;
}

// Unset changes leave a field alone, so an update can replace generic or accessible but not clear
// them. The fields sameIdentity compares are not touched, so an update cannot turn two items into
// duplicates.
void applyChanges(KeychainItem& item, const KeychainChanges& c) {
  if (c.data) item.data = *c.data;
  if (c.generic) item.generic = c.generic;
  if (c.accessible) item.accessible = c.accessible;
}

// The shared rules over a plain list of items; the memory and file backends
// differ only in where the list lives.
struct ItemList {
  std::vector<KeychainItem> items;

  int add(const KeychainItem& item) {
    for (const auto& i : items)
      if (sameIdentity(i, item)) return KeychainStatus::kDuplicateItem;
    items.push_back(item);
    return KeychainStatus::kSuccess;
  }
  // Items come back in the order they were added; with a limit of One the oldest match is
  // returned.
  KeychainMatch copyMatching(const KeychainQuery& q, KeychainMatchLimit limit) const {
    KeychainMatch out;
    for (const auto& i : items) {
      if (!matches(q, i)) continue;
      out.items.push_back(i);
      if (limit == KeychainMatchLimit::One) break;
    }
    out.status = out.items.empty() ? KeychainStatus::kItemNotFound : KeychainStatus::kSuccess;
    return out;
  }
  int update(const KeychainQuery& q, const KeychainChanges& c) {
    // Counts matches, not differences: an update that sets the values an item already has still
    // succeeds.
    int n = 0;
    for (auto& i : items) {
      if (!matches(q, i)) continue;
      applyChanges(i, c);
      ++n;
    }
    return n ? KeychainStatus::kSuccess : KeychainStatus::kItemNotFound;
  }
  // Removes every match, not just the first, so a broad query can empty the list.
  int remove(const KeychainQuery& q) {
    auto n = std::erase_if(items, [&](const KeychainItem& i) { return matches(q, i); });
    return n ? KeychainStatus::kSuccess : KeychainStatus::kItemNotFound;
  }
};

// Keeps the items in the object itself, so they are gone when the last reference to the backend
// goes.
class MemoryBackend : public KeychainBackend {
 public:
  std::string name() const override { return "memory"; }
  int add(const KeychainItem& item) override {
    std::lock_guard l(m_);
    return list_.add(item);
  }
  KeychainMatch copyMatching(const KeychainQuery& q, KeychainMatchLimit limit) override {
    std::lock_guard l(m_);
    return list_.copyMatching(q, limit);
  }
  int update(const KeychainQuery& q, const KeychainChanges& c) override {
    std::lock_guard l(m_);
    return list_.update(q, c);
  }
  int remove(const KeychainQuery& q) override {
    std::lock_guard l(m_);
    return list_.remove(q);
  }

 private:
  std::mutex m_;
  ItemList list_;
};

// ---- File backend ---------------------------------------------------------------------------

Value encodeItem(const KeychainItem& i) {
  // Optional fields are written just when set, so that reading back can tell a missing value from
  // an empty one. The accessibility is stored as its enumerator's number, which makes those
  // numbers part of the file format: reordering the enumerators would change the meaning of
  // existing files.
  Map m{{"class", "genp"}, {"service", i.service}, {"account", i.account}, {"data", i.data}};
  if (i.generic) m.set("generic", *i.generic);
  if (i.accessGroup) m.set("accessGroup", *i.accessGroup);
  if (i.accessible) m.set("accessible", static_cast<int>(*i.accessible));
  return Value(std::move(m));
}

// Strict on purpose of its caller: load treats one undecodable item as a damaged file. An optional
// key may be absent, but when present it must have the right type.
std::optional<KeychainItem> decodeItem(const Value& v) {
  auto cls = v.getString("class");
  auto service = v.getString("service");
  auto account = v.getString("account");
  const Value* data = v.get("data");
  if (cls != "genp" || !service || !account || !data || !data->asData()) return std::nullopt;
  KeychainItem i;
  i.service = *service;
  i.account = *account;
  i.data = *data->asData();
  if (const Value* g = v.get("generic")) {
    if (!g->asData()) return std::nullopt;
    i.generic = *g->asData();
  }
  if (const Value* a = v.get("accessGroup")) {
    if (!a->asString()) return std::nullopt;
    i.accessGroup = *a->asString();
  }
  if (const Value* a = v.get("accessible")) {
    auto n = a->asInteger();
    // The range check takes WhenUnlockedThisDeviceOnly as the highest value. An enumerator added
    // after it would be written but refused here, and in itemFrom, until both bounds move.
    if (!n || *n < 0 || *n > static_cast<int>(KeychainAccessibility::WhenUnlockedThisDeviceOnly))
      return std::nullopt;
    i.accessible = static_cast<KeychainAccessibility>(*n);
  }
  return i;
}

// Keeps all items in one property list that is read, changed and replaced as a whole. The mutex
// orders the threads using this object, and the FolderLock is kept from load to save so that a
// change is applied to the items just read. Reads can be answered from a cache tied to the file's
// identity.
class FileBackend : public KeychainBackend {
 public:
  // Built from folder_, since the parameter has been moved from by then; this needs folder_ to
  // stay declared before file_.
  explicit FileBackend(std::filesystem::path folder)
      : folder_(std::move(folder)), file_(folder_ / "items.plist") {}

  std::string name() const override { return "file"; }
  std::string location() const override { return "the keychain file " + file_.string(); }
  int add(const KeychainItem& item) override {
    return change([&](ItemList& l) { return l.add(item); });
  }
  KeychainMatch copyMatching(const KeychainQuery& q, KeychainMatchLimit limit) override {
    std::lock_guard l(m_);
    auto seen = identity();
    // Without a file to look at, the answer is a default KeychainMatch; reading neither creates
    // the folder nor takes its lock.
    if (!seen) return {};
    // Every write replaces the file, so an unchanged identity means unchanged
    // items (also when another process wrote them).
    if (cached_ && cached_->first == *seen) return cached_->second.copyMatching(q, limit);
    cached_.reset();
    FolderLock lock(folder_);
    ItemList list;
    // Taken again under the lock, because the file may have been replaced since the first look.
    seen = identity();
    auto problem = load(list);
    // Called without a problem as well, which clears the remembered one so that its return is
    // logged again.
    report(problem);
    if (problem) return KeychainMatch{KeychainStatus::kNotAvailable, {}};
    // Cached just when the identity is the same before and after the read; otherwise the items of
    // one version could be filed under another.
    if (seen && seen == identity()) cached_.emplace(*seen, list);
    return list.copyMatching(q, limit);
  }
  int update(const KeychainQuery& q, const KeychainChanges& c) override {
    return change([&](ItemList& l) { return l.update(q, c); });
  }
  int remove(const KeychainQuery& q) override {
    return change([&](ItemList& l) { return l.remove(q); });
  }

 private:
  // Checked the way every change goes: the folder, its lock, reading the
  // items and writing them back unchanged. No item is added.
  Result<void> checkAccess() override {
    std::lock_guard l(m_);
    // Declared out here so that the folder stays locked through both load and save.
    std::optional<FolderLock> lock;
    ItemList list;
    auto problem = lockFolder(lock);
    if (!problem) problem = load(list);
    // Replaces the file even though nothing changed, and creates one with an empty list where none
    // existed. The new identity makes the next read load it afresh.
    if (!problem) problem = save(list);
    if (problem) return accessError(KeychainStatus::kNotAvailable, *problem);
    return {};
  }

 private:
  // The folder, private and locked while lock lives. Nothing, or what is wrong.
  std::optional<std::string> lockFolder(std::optional<FolderLock>& lock) {
    // Must come before the lock, which needs the folder to exist.
    if (!makePrivateFolder(folder_))
      return "The keychain folder " + folder_.string() +
             " cannot be created: " + std::strerror(errno) + ".";
    // Also applied to a folder that was already there, whose mode may have been wider.
    if (::chmod(folder_.c_str(), 0700) != 0)
      return "The keychain folder " + folder_.string() +
             " cannot be made private: " + std::strerror(errno) + ".";
    // Placed in the caller's optional, so the lock outlasts this function and ends with the
    // caller's scope.
    lock.emplace(folder_);
    if (!lock->held()) return "The keychain folder " + folder_.string() + " cannot be locked.";
    return std::nullopt;
  }

  // A missing file is an empty keychain; a file that does not read back is
  // left untouched and reported, never overwritten. Nothing, or what is wrong.
  std::optional<std::string> load(ItemList& list) {
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) return std::nullopt;
    auto v = PropertyList::readFile(file_);
    // A POSIX error underneath means that the file could not be read at all. That is reported as
    // such, without calling the file damaged or advising to move it aside.
    if (!v && v.error()->underlying && v.error()->underlying->domain == Error::kPOSIXErrorDomain)
      return "The keychain file " + file_.string() +
             " cannot be read: " + v.error()->underlying->localizedDescription() + ".";
    const std::string damaged = "The keychain file " + file_.string() + " is damaged: ";
    const std::string remedy =
        " Move it aside to start with an empty keychain (the sign-ins stored in it are lost).";
    if (!v || !v->asArray()) return damaged + "it is not a list of keychain items." + remedy;
    for (const Value& e : *v->asArray()) {
      auto item = decodeItem(e);
      // One bad item fails the whole load. If it were skipped instead, the next change would save
      // the list without it and lose it for good.
      if (!item) return damaged + "it holds an item that cannot be read." + remedy;
      list.items.push_back(std::move(*item));
    }
    return std::nullopt;
  }

  // Writes the complete list each time, readable and writable by the owner alone; items not in
  // list are gone afterwards.
  std::optional<std::string> save(const ItemList& list) {
    Array out;
    for (const auto& i : list.items) out.push_back(encodeItem(i));
    auto written = PropertyList::writeFileAtomically(file_, Value(std::move(out)),
                                                     PropertyListFormat::XML, 0600);
    if (!written)
      return "The keychain file " + file_.string() +
             " cannot be written: " + written.error()->localizedDescription() + ".";
    return std::nullopt;
  }

  // What tells one version of the file from another: it is replaced, never
  // rewritten in place. Nothing when there is no file.
  struct FileIdentity {
    // An inode number is unique only within its device, so both are needed.
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modified;
    // Unlike the modification time, the change time cannot be set by a program at will, so it
    // still tells versions apart when size and modification time agree.
    std::int64_t changed;
    bool operator==(const FileIdentity&) const = default;
  };
  std::optional<FileIdentity> identity() const {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) return std::nullopt;
    auto ns = [](const timespec& t) {
      // Whole nanoseconds in one number: 2 s and 5 ns become 2'000'000'005.
      return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
  }

  template <class F>
  int change(F&& f) {
    std::lock_guard l(m_);
    // Dropped before anything else, so no outcome of the change, failed or not, leaves older items
    // to be served.
    cached_.reset();
    std::optional<FolderLock> lock;
    ItemList list;
    int status = KeychainStatus::kSuccess;
    auto problem = lockFolder(lock);
    if (!problem) problem = load(list);
    if (!problem) {
      // f edits the loaded list and returns a status. Anything but success, such as kDuplicateItem
      // or kItemNotFound, skips the save and leaves the file untouched.
      status = f(list);
      if (status == KeychainStatus::kSuccess) problem = save(list);
    }
    report(problem);
    // A problem outranks f's status: an add that worked on the list but could not be saved returns
    // kNotAvailable.
    return problem ? KeychainStatus::kNotAvailable : status;
  }

  // Logs a problem when it first shows, not again at every call while it
  // lasts.
  void report(const std::optional<std::string>& problem) {
    // For the sequence A, A, none, A, the first and the last are logged. A different problem B
    // directly after A is logged too, as the text is compared.
    if (problem && *problem != reported_) logError(*problem);
    reported_ = problem.value_or("");
  }

  // Guards cached_ and reported_ as well as the file work, so the private helpers expect it to be
  // held already.
  std::mutex m_;
  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::string reported_;
  // The items last read, with the file they were read from.
  std::optional<std::pair<FileIdentity, ItemList>> cached_;
};

// ---- Secret Service backend -----------------------------------------------------------------

const SecretSchema* schema() {
  // The names must agree with those attributesOf and searchAttributes put into their tables, and
  // the null entry ends the list. With SECRET_SCHEMA_NONE, libsecret also compares the schema's
  // name, so searches find just items stored under it.
  static const SecretSchema s = {"com.orvanta.Keychain.GenericPassword",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"generic", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"accessible", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Frees the error a GLib call may leave behind. Such a call expects e to be null going in, so a
// box that has received an error must not be passed on to another call.
struct GErrorBox {
  GError* e = nullptr;
  ~GErrorBox() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "unknown error"; }
};

// A table of string attributes that owns its keys and values.
GHashTable* newAttributes() {
  return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
}

// Stores copies, since the table frees its keys and values with g_free. The copy of value stops at
// the first null character, which is why callers check strings with hasNul beforehand.
void put(GHashTable* t, const char* key, const std::string& value) {
  g_hash_table_insert(t, g_strdup(key), g_strdup(value.c_str()));
}

// Attributes are C strings: "a", a null and "b" would be stored as plain "a" and could then be
// taken for another item.
bool hasNul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

SecretValue* secretOf(const Data& d) {
  // An empty vector may have a null data pointer; this gives the call a valid address to go with
  // the length 0.
  static const gchar kEmpty[1] = {0};
  const gchar* bytes = d.empty() ? kEmpty : reinterpret_cast<const gchar*>(d.data());
  return secret_value_new(bytes, static_cast<gssize>(d.size()), "application/octet-stream");
}

// The caller releases the returned table. generic may hold arbitrary bytes, nulls included, so it
// is stored as base64 text, and accessible as a decimal number; itemFrom reverses both.
GHashTable* attributesOf(const KeychainItem& i) {
  GHashTable* t = newAttributes();
  put(t, "service", i.service);
  put(t, "account", i.account);
  if (i.accessGroup) put(t, "access-group", *i.accessGroup);
  if (i.generic) put(t, "generic", base64Encode(*i.generic));
  if (i.accessible) put(t, "accessible", std::to_string(static_cast<int>(*i.accessible)));
  return t;
}

// The exact string attributes of a query; the rest are compared after loading.
GHashTable* searchAttributes(const KeychainQuery& q) {
  GHashTable* t = newAttributes();
  if (q.service) put(t, "service", *q.service);
  if (q.account) put(t, "account", *q.account);
  if (q.accessGroup) put(t, "access-group", *q.accessGroup);
  return t;
}

// Gives nothing for an item without a service or account, or with a generic or accessible value
// that does not parse. forEachMatch passes over such items, unlike the file backend, which refuses
// the whole file.
std::optional<KeychainItem> itemFrom(SecretItem* si) {
  GHashTable* attrs = secret_item_get_attributes(si);
  if (!attrs) return std::nullopt;
  auto get = [&](const char* key) -> const char* {
    // The returned text belongs to attrs, so everything needed is copied into the item before the
    // table is released.
    return static_cast<const char*>(g_hash_table_lookup(attrs, key));
  };
  KeychainItem i;
  const char* service = get("service");
  const char* account = get("account");
  bool ok = service && account;
  if (ok) {
    i.service = service;
    i.account = account;
    if (const char* g = get("access-group")) i.accessGroup = g;
    if (const char* g = get("generic")) {
      auto d = base64Decode(g);
      ok = d.has_value();
      if (d) i.generic = std::move(*d);
    }
    if (const char* a = get("accessible")) {
      char* end = nullptr;
      long n = std::strtol(a, &end, 10);
      // The whole text must be a number in range: "2x" fails because parsing stops at the x, and
      // "-1" because it is below zero.
      ok = ok && end && *end == '\0' && n >= 0 &&
           n <= static_cast<int>(KeychainAccessibility::WhenUnlockedThisDeviceOnly);
      if (ok) i.accessible = static_cast<KeychainAccessibility>(n);
    }
  }
  g_hash_table_unref(attrs);
  if (!ok) return std::nullopt;
  if (SecretValue* v = secret_item_get_secret(si)) {
    gsize len = 0;
    // The bytes belong to v and are copied before it is released. The length is used rather than a
    // terminator, so nulls within the data survive.
    const gchar* bytes = secret_value_get(v, &len);
    i.data.assign(reinterpret_cast<const std::uint8_t*>(bytes),
                  reinterpret_cast<const std::uint8_t*>(bytes) + len);
    secret_value_unref(v);
  }
  return i;
}

// Lets the callers answer kParam for a string that cannot be an attribute, instead of searching
// for its cut-off beginning.
bool queryFitsAttributes(const KeychainQuery& q) {
  return !(q.service && hasNul(*q.service)) && !(q.account && hasNul(*q.account)) &&
         !(q.accessGroup && hasNul(*q.accessGroup));
}

// Maps each call to a search on the Secret Service followed by work on the items found. The mutex
// covers both steps, so calls through the same object do not mix; other programs can still change
// the collection in between.
class SecretServiceBackend : public KeychainBackend {
 public:
  // Takes over the caller's reference, which the destructor gives back. A copy would give it back
  // twice, so copying is disabled.
  explicit SecretServiceBackend(SecretService* service) : service_(service) {}
  ~SecretServiceBackend() override { g_object_unref(service_); }
  SecretServiceBackend(const SecretServiceBackend&) = delete;
  SecretServiceBackend& operator=(const SecretServiceBackend&) = delete;

  std::string name() const override { return "secret-service"; }
  std::string location() const override { return "the Secret Service's default collection"; }

  int add(const KeychainItem& item) override {
    if (hasNul(item.service) || hasNul(item.account) ||
        (item.accessGroup && hasNul(*item.accessGroup)))
      return KeychainStatus::kParam;
    std::lock_guard l(m_);
    // generic and accessible stay unset because they are not part of an item's identity. The
    // search comes first because storing under attributes that already exist would replace that
    // item without reporting a duplicate.
    KeychainQuery identity{item.itemClass, item.service, item.account, {}, item.accessGroup, {}};
    int status = KeychainStatus::kSuccess;
    bool duplicate = false;
    forEachMatch(
        identity,
        [&](SecretItem*, const KeychainItem& found) {
          // When item has no access group, the query leaves it open and also finds items in any
          // group. For a new item without a group, one found in group "g" is therefore no
          // duplicate.
          if (sameIdentity(found, item)) duplicate = true;
          return !duplicate;
        },
        status);
    // Checked before storing: after a failed search, duplicate being false proves nothing.
    if (status != KeychainStatus::kSuccess) return status;
    if (duplicate) return KeychainStatus::kDuplicateItem;
    GHashTable* attrs = attributesOf(item);
    SecretValue* value = secretOf(item.data);
    std::string label = item.service + " (" + item.account + ")";
    GErrorBox err;
    gboolean ok = secret_service_store_sync(service_, schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value, nullptr, &err.e);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    if (!ok) {
      logError("The secret service refused to store an item: " + err.text());
      return KeychainStatus::kNotAvailable;
    }
    return KeychainStatus::kSuccess;
  }

  KeychainMatch copyMatching(const KeychainQuery& q, KeychainMatchLimit limit) override {
    if (!queryFitsAttributes(q)) return KeychainMatch{KeychainStatus::kParam, {}};
    std::lock_guard l(m_);
    KeychainMatch out;
    int status = KeychainStatus::kSuccess;
    forEachMatch(
        q,
        [&](SecretItem*, const KeychainItem& found) {
          // The pushed item is a copy; the callback asks for more just when All is wanted, so One
          // ends the walk after the first match.
          out.items.push_back(found);
          return limit == KeychainMatchLimit::All;
        },
        status);
    if (status != KeychainStatus::kSuccess) return KeychainMatch{status, {}};
    out.status = out.items.empty() ? KeychainStatus::kItemNotFound : KeychainStatus::kSuccess;
    return out;
  }

  // Items are changed one after another. The first failure ends the walk with kNotAvailable, and
  // items changed before it stay changed.
  int update(const KeychainQuery& q, const KeychainChanges& c) override {
    if (!queryFitsAttributes(q)) return KeychainStatus::kParam;
    std::lock_guard l(m_);
    int status = KeychainStatus::kSuccess, changed = 0;
    forEachMatch(
        q,
        [&](SecretItem* si, const KeychainItem& found) {
          GErrorBox err;
          if (c.data) {
            SecretValue* value = secretOf(*c.data);
            gboolean ok = secret_item_set_secret_sync(si, value, nullptr, &err.e);
            secret_value_unref(value);
            if (!ok) return fail(status, "update an item", err);
          }
          if (c.generic || c.accessible) {
            // The service replaces an item's attributes as a set, so the new set starts from all
            // the current ones. Sending just the changed attributes would strip the service and
            // account.
            KeychainItem next = found;
            applyChanges(next, c);
            GHashTable* attrs = attributesOf(next);
            gboolean ok = secret_item_set_attributes_sync(si, schema(), attrs, nullptr, &err.e);
            g_hash_table_unref(attrs);
            if (!ok) return fail(status, "update an item", err);
          }
          ++changed;
          return true;
        },
        status);
    if (status != KeychainStatus::kSuccess) return status;
    return changed ? KeychainStatus::kSuccess : KeychainStatus::kItemNotFound;
  }

  // Deletes match by match; after a failure the rest are left alone, while those already deleted
  // stay deleted.
  int remove(const KeychainQuery& q) override {
    if (!queryFitsAttributes(q)) return KeychainStatus::kParam;
    std::lock_guard l(m_);
    int status = KeychainStatus::kSuccess, removed = 0;
    forEachMatch(
        q,
        [&](SecretItem* si, const KeychainItem&) {
          GErrorBox err;
          if (!secret_item_delete_sync(si, nullptr, &err.e))
            return fail(status, "delete an item", err);
          ++removed;
          return true;
        },
        status);
    if (status != KeychainStatus::kSuccess) return status;
    return removed ? KeychainStatus::kSuccess : KeychainStatus::kItemNotFound;
  }

 private:
  // Returns false so that a callback can pass the result straight on and stop the walk. The status
  // it sets is what tells this stop from an ordinary one.
  static bool fail(int& status, const char* what, const GErrorBox& err) {
    logError(std::string("The secret service could not ") + what + ": " + err.text());
    status = KeychainStatus::kNotAvailable;
    return false;
  }

  // Calls f for every stored item that matches q until f returns false.
  template <class F>
  void forEachMatch(const KeychainQuery& q, F&& f, int& status) {
    GHashTable* attrs = searchAttributes(q);
    GErrorBox err;
    // ALL asks for every hit, not just one, since matches may reject some of them. UNLOCK includes
    // locked items, which can make the desktop prompt the user, and LOAD_SECRETS fetches the data
    // that itemFrom reads.
    GList* found = secret_service_search_sync(
        service_, schema(), attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &err.e);
    g_hash_table_unref(attrs);
    // Failure is judged by the error, because a null list is simply GLib's empty list.
    if (err.e) {
      logError("The secret service search failed: " + err.text());
      status = KeychainStatus::kNotAvailable;
      return;
    }
    for (GList* it = found; it; it = it->next) {
      auto* si = static_cast<SecretItem*>(it->data);
      auto item = itemFrom(si);
      // The search did not compare generic and accessible, so the full query is applied again
      // here.
      if (!item || !matches(q, *item)) continue;
      if (!f(si, *item)) break;
    }
    // Reached after an early break too. It releases the items along with the list, so f must not
    // keep the SecretItem it is given.
    g_list_free_full(found, g_object_unref);
  }

  std::mutex m_;
  SecretService* service_;
};

// Answers every call with kNotAvailable: a forced backend that cannot run.
class UnavailableBackend : public KeychainBackend {
 public:
  std::string name() const override { return "unavailable"; }
  int add(const KeychainItem&) override { return KeychainStatus::kNotAvailable; }
  KeychainMatch copyMatching(const KeychainQuery&, KeychainMatchLimit) override {
    return KeychainMatch{KeychainStatus::kNotAvailable, {}};
  }
  int update(const KeychainQuery&, const KeychainChanges&) override {
    return KeychainStatus::kNotAvailable;
  }
  int remove(const KeychainQuery&) override { return KeychainStatus::kNotAvailable; }
};

// Opens the Secret Service on the session bus. For the automatic choice the
// service must also have a default collection to store into: a bare session
// (a test runner's, say) that only offers the in-memory "session" collection
// falls back to the file.
std::shared_ptr<KeychainBackend> openSecretService(bool requireDefaultCollection) {
  if (!Keychain::secretServiceReachable()) return nullptr;
  GErrorBox err;
  SecretService* service =
      secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                              SECRET_SERVICE_LOAD_COLLECTIONS),
                              nullptr, &err.e);
  if (!service) {
    logError("The secret service cannot be opened: " + err.text());
    return nullptr;
  }
  if (requireDefaultCollection) {
    GErrorBox aliasErr;
    // NONE loads no items, as just the collection's existence matters here.
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &aliasErr.e);
    if (!collection) {
      // No backend will own the service on this path, so its reference is released here.
      g_object_unref(service);
      return nullptr;
    }
    g_object_unref(collection);
  }
  return std::make_shared<SecretServiceBackend>(service);
}

// Guards which backend is current, not the calls made on it.
std::mutex gBackendMutex;
// The holder is never deleted, so code running at process exit can still reach the backend.
std::shared_ptr<KeychainBackend>* gBackend = new std::shared_ptr<KeychainBackend>();

// An unset variable and an empty one both mean the automatic choice: the Secret Service if usable,
// else the file. An unknown value is logged and then treated the same way.
std::shared_ptr<KeychainBackend> chooseBackend() {
  const char* forced = std::getenv("ORVANTA_KEYCHAIN");
  std::string choice = forced ? forced : "";
  if (choice == "file") return Keychain::makeFile(Keychain::defaultFileFolder());
  if (choice == "secret-service") {
    if (auto b = Keychain::makeSecretService()) return b;
    logError("ORVANTA_KEYCHAIN asks for the secret service, but none is reachable.");
    // A forced Secret Service does not fall back to the file: each operation fails with
    // kNotAvailable instead of storing items somewhere that was not asked for.
    return std::make_shared<UnavailableBackend>();
  }
  if (!choice.empty())
    logError("ORVANTA_KEYCHAIN=" + choice + " is not a known keychain; choosing one.");
  if (auto b = openSecretService(true)) return b;
  return Keychain::makeFile(Keychain::defaultFileFolder());
}

}  // namespace

std::shared_ptr<KeychainBackend> Keychain::backend() {
  std::lock_guard l(gBackendMutex);
  // Chosen under the mutex, so two first callers get the same backend. chooseBackend must not call
  // backend() or setBackend(), which would lock the mutex again. The returned copy keeps a backend
  // alive for calls in progress when another is set.
  if (!*gBackend) *gBackend = chooseBackend();
  return *gBackend;
}

// Setting null drops the current backend and makes the next backend() call choose anew.
void Keychain::setBackend(std::shared_ptr<KeychainBackend> backend) {
  std::lock_guard l(gBackendMutex);
  *gBackend = std::move(backend);
}

// Tries the backend by use: look for a probe item, add it, remove it. The first step that fails
// decides the error. FileBackend replaces this with a check that adds no item.
Result<void> KeychainBackend::checkAccess() {
  KeychainQuery probe;
  probe.service = kProbeService;
  // A fresh UUID as the account keeps the probe from meeting a stored item, so the add cannot fail
  // as a duplicate and the removal touches nothing else.
  probe.account = makeUUIDString(true);
  int status = copyMatching(probe, KeychainMatchLimit::One).status;
  // Not finding the probe is the expected answer and shows that reading works.
  if (status != KeychainStatus::kSuccess && status != KeychainStatus::kItemNotFound)
    return accessError(
        status, sentence(location()) + " cannot be read (status " + std::to_string(status) + ").");
  KeychainItem item;
  item.service = *probe.service;
  item.account = *probe.account;
  status = add(item);
  if (status != KeychainStatus::kSuccess)
    return accessError(status, sentence(location()) + " cannot be written (status " +
                                   std::to_string(status) + ").");
  status = remove(probe);
  if (status != KeychainStatus::kSuccess)
    return accessError(status, "A test item of the service " + item.service +
                                   " could not be removed from " + location() + " (status " +
                                   std::to_string(status) + ").");
  return {};
}

Result<void> Keychain::checkAccess() {
  return backend()->checkAccess();
}

std::string Keychain::location() {
  return backend()->location();
}

// Like the other forwarding calls, this asks for the backend each time, so a backend set later
// takes effect from the next call on.
int Keychain::add(const KeychainItem& item) {
  return backend()->add(item);
}

KeychainMatch Keychain::copyMatching(const KeychainQuery& query, KeychainMatchLimit limit) {
  return backend()->copyMatching(query, limit);
}

int Keychain::update(const KeychainQuery& query, const KeychainChanges& changes) {
  return backend()->update(query, changes);
}

int Keychain::remove(const KeychainQuery& query) {
  return backend()->remove(query);
}

// Like the other make functions, this just builds a backend; it becomes the current one through
// setBackend.
std::shared_ptr<KeychainBackend> Keychain::makeInMemory() {
  return std::make_shared<MemoryBackend>();
}

std::shared_ptr<KeychainBackend> Keychain::makeFile(std::filesystem::path folder) {
  return std::make_shared<FileBackend>(std::move(folder));
}

std::filesystem::path Keychain::defaultFileFolder() {
  return userDataFolder() / "orvanta" / "keychain";
}

// Finds out whether the Secret Service is running or can be started, without starting it. Each
// missing piece, from the bus address to a reply, counts as not reachable and is not logged.
bool Keychain::secretServiceReachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty address counts as none. The usual socket, XDG_RUNTIME_DIR/bus, is then the remaining
  // sign of a session bus; without it the function returns before trying to connect.
  if (!address || !*address) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!runtime || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec))
      return false;
  }
  GErrorBox err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
  if (!bus) return false;
  auto call = [&](const char* method, GVariant* args) -> GVariant* {
    // Waits at most 2000 ms per call. A failed call returns null, which the code below reads as a
    // no; a reply must be released by its receiver.
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  };
  bool reachable = false;
  if (GVariant* r = call("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"))) {
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    reachable = owned;
    g_variant_unref(r);
  }
  // A service that is not running may still be startable on demand, so the names the bus can
  // activate are looked through as well.
  if (!reachable) {
    if (GVariant* r = call("ListActivatableNames", nullptr)) {
      GVariantIter* names = nullptr;
      g_variant_get(r, "(as)", &names);
      const gchar* name = nullptr;
      // With "&s" the name points into the reply instead of being copied, so r is released after
      // the loop.
      while (names && g_variant_iter_next(names, "&s", &name))
        if (std::string_view(name) == "org.freedesktop.secrets") reachable = true;
      if (names) g_variant_iter_free(names);
      g_variant_unref(r);
    }
  }
  g_object_unref(bus);
  return reachable;
}

// Unlike the automatic choice, this accepts a service that has no default collection; it returns
// null when none can be opened.
std::shared_ptr<KeychainBackend> Keychain::makeSecretService() {
  return openSecretService(false);
}

}  // namespace OrvantaPlatform
