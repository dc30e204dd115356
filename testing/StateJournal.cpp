/*
 * Keeps the service's records in a folder as a snapshot plus a journal of later changes. On load,
 * the snapshot is read, journal lines of the same generation are laid over it, the state is
 * filled, and the result is written as a snapshot of the next generation with a fresh journal.
 * After that, entry() and eventEntry() turn records into values for append(), while store() puts
 * upload bytes into a file of their own and returns the offset that the image record keeps. load()
 * must come before append(), since it opens the journal.
 */
#include "orvanta/testing/StateJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "orvanta/platform/storage/FileIO.h"
#include "orvanta/testing/HttpServer.h"
#include "orvanta/testing/ServiceState.h"

namespace OrvantaTesting {

using OrvantaPlatform::Array;
using OrvantaPlatform::Map;

namespace fs = std::filesystem;

namespace {

// The snapshot holds the state as of the last load, the journal one JSON value per line since
// then, and uploads.bin the raw bytes that an image's storedAt and size point to.
constexpr const char* kSnapshot = "state.json";
constexpr const char* kJournal = "journal.jsonl";
constexpr const char* kBytes = "uploads.bin";

using OrvantaPlatform::writeAll;

std::string text(const Value& v, const char* key) {
  return v.getString(key).value_or("");
}

Value headersValue(const std::vector<std::pair<std::string, std::string>>& headers) {
  Array list;
  for (const auto& [name, value] : headers) list.push_back(Array{Value(name), Value(value)});
  return list;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The records of one kind in their first order, each the latest written.
struct Collection {
  const char* keyField;
  std::vector<std::string> order;
  std::map<std::string, Value> latest;

  // A later record replaces the value but keeps the first place: putting A, B and a newer A leaves
  // the order A, B with the newer A. Records without a key are dropped.
  void put(const Value& record) {
    std::string key = text(record, keyField);
    if (key.empty()) return;
    auto [it, added] = latest.insert_or_assign(key, record);
    if (added) order.push_back(key);
  }
};

struct Contents {
  Collection users{"name", {}, {}};
  Collection nodes{"id", {}, {}};
  Collection albums{"key", {}, {}};
  Collection images{"key", {}, {}};
  Array events;

  void putList(const Value& root, const char* name, Collection& into) {
    if (const Value* list = root.get(name); list && list->asArray()) {
      for (const Value& record : *list->asArray()) into.put(record);
    }
  }
  // One journal line.
  void apply(const Value& line) {
    // A record replaces its earlier version, but an event is added each time its line is applied;
    // the generation check in load() keeps events already in the snapshot from being doubled.
    if (const Value* v = line.get("user")) users.put(*v);
    if (const Value* v = line.get("node")) nodes.put(*v);
    if (const Value* v = line.get("album")) albums.put(*v);
    if (const Value* v = line.get("image")) images.put(*v);
    if (const Value* v = line.get("event")) events.push_back(*v);
  }
};

// Expects an empty state, as it appends to the order lists. It writes the maps directly, so
// nothing is marked as changed. Albums come before images, because an image adds itself to its
// album's list.
void fill(ServiceState& state, const Contents& contents, const fs::path& dir) {
  const fs::path uploads = dir / "uploads";
  std::ifstream stored(dir / kBytes, std::ios::binary);
  for (const auto& name : contents.users.order) {
    const Value& v = contents.users.latest.at(name);
    UserRecord u;
    u.name = name;
    u.refTag = text(v, "refTag");
    u.rootNodeId = text(v, "rootNodeId");
    u.bioAlbumKey = text(v, "bioAlbumKey");
    u.suspended = v.getBool("suspended").value_or(false);
    u.cartItemCount = static_cast<int>(v.getInteger("cartItemCount").value_or(0));
    state.userOrder.push_back(u.name);
    state.users[u.name] = std::move(u);
  }
  for (const auto& id : contents.nodes.order) {
    const Value& v = contents.nodes.latest.at(id);
    NodeRecord n;
    n.id = id;
    n.user = text(v, "user");
    n.parentId = text(v, "parentId");
    n.name = text(v, "name");
    n.urlName = text(v, "urlName");
    n.type = text(v, "type");
    n.privacy = text(v, "privacy");
    n.securityType = text(v, "securityType");
    n.description = text(v, "description");
    n.albumKey = text(v, "albumKey");
    if (const Value* d = v.get("dateAdded")) n.dateAdded = d->asReal().value_or(0);
    state.nodeOrder.push_back(n.id);
    state.nodes[n.id] = std::move(n);
  }
  // A second pass, so that a parent is found even if it was read after its child. Following
  // nodeOrder gives children back in the order they were created.
  for (const auto& id : state.nodeOrder) {
    NodeRecord& n = state.nodes[id];
    if (NodeRecord* parent = state.node(n.parentId)) parent->children.push_back(id);
  }
  for (const auto& key : contents.albums.order) {
    const Value& v = contents.albums.latest.at(key);
    AlbumRecord a;
    a.key = key;
    a.user = text(v, "user");
    a.nodeId = text(v, "nodeId");
    a.imageCount = static_cast<int>(v.getInteger("imageCount").value_or(0));
    state.albums[a.key] = std::move(a);
  }
  for (const auto& key : contents.images.order) {
    if (key.find('/') != std::string::npos) continue;
    const Value& v = contents.images.latest.at(key);
    ImageRecord i;
    i.key = key;
    i.user = text(v, "user");
    i.albumKey = text(v, "albumKey");
    i.fileName = text(v, "fileName");
    if (const Value* d = v.get("dateUploaded")) i.dateUploaded = d->asReal().value_or(0);
    if (const Value* hs = v.get("headers"); hs && hs->asArray()) {
      for (const Value& h : *hs->asArray()) {
        const Array* pair = h.asArray();
        if (pair && pair->size() == 2 && (*pair)[0].asString() && (*pair)[1].asString()) {
          i.headers.emplace_back(*(*pair)[0].asString(), *(*pair)[1].asString());
        }
      }
    }
    // Bytes from uploads.bin; large files stay on disk as they were received.
    const fs::path file = uploads / i.key;
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    auto at = v.getInteger("storedAt");
    auto length = v.getInteger("size");
    // An offset means the bytes are in uploads.bin, and this wins over a file in uploads. With
    // storedAt 100 and size 40, bytes 100 to 139 are read.
    if (at && *at >= 0 && length && *length >= 0) {
      i.bytes.resize(static_cast<std::size_t>(*length));
      // A short read for an earlier image leaves eof and fail set, and with fail set neither the
      // seek nor the read would work.
      stored.clear();
      stored.seekg(*at);
      stored.read(i.bytes.data(), *length);
      // If the file ends early, what is there is kept; size and MD5 are then taken from these
      // bytes, so the three agree.
      if (stored.gcount() != *length) i.bytes.resize(static_cast<std::size_t>(stored.gcount()));
      i.size = i.bytes.size();
      i.md5 = md5Hex(i.bytes);
      i.storedAt = *at;
    } else if (!ec && size > HttpRequest::kSpillSize) {
      // The bytes stay on disk. Using the recorded MD5 saves hashing a large file at every start;
      // it is computed when the record has none.
      i.file = file.string();
      i.size = static_cast<std::size_t>(size);
      i.md5 = text(v, "md5");
      if (i.md5.empty()) i.md5 = md5OfFile(i.file);
    } else {
      // A missing file reads as empty, so the image remains, with no bytes.
      i.bytes = readFile(file);
      i.size = i.bytes.size();
      i.md5 = md5Hex(i.bytes);
    }
    // An album lists its images in the order they were first stored.
    if (AlbumRecord* album = state.album(i.albumKey)) album->images.push_back(i.key);
    state.imageOrder.push_back(i.key);
    state.images[i.key] = std::move(i);
  }
  for (const Value& v : contents.events) state.events.push_back(v);
}

}  // namespace

StateJournal::~StateJournal() {
  if (fd_ >= 0) ::close(fd_);
  if (bytesFd_ >= 0) ::close(bytesFd_);
}

// Returns the offset where the bytes begin, or -1 when they could not be stored. With 100 bytes in
// the file, storing 40 returns 100 and moves bytesEnd_ to 140. The bytes of replaced images stay
// in the file, as it is only appended to.
std::int64_t StateJournal::store(const std::string& bytes) {
  if (bytesFd_ < 0) {
    const std::string path = (fs::path(dir_) / kBytes).string();
    bytesFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (bytesFd_ < 0) return -1;
    off_t end = ::lseek(bytesFd_, 0, SEEK_END);
    if (end < 0) return -1;
    bytesEnd_ = end;
  }
  std::int64_t at = bytesEnd_;
  if (!writeAll(bytesFd_, bytes)) {
    // What was half written is never pointed at; the next bytes go after it.
    off_t end = ::lseek(bytesFd_, 0, SEEK_END);
    if (end >= 0) bytesEnd_ = end;
    return -1;
  }
  bytesEnd_ += static_cast<std::int64_t>(bytes.size());
  return at;
}

// Leaves out the password and the one-time code, so a user read back has neither until addUser
// sets them.
Value StateJournal::entry(const UserRecord& u) {
  return Map{{"user", Map{{"name", u.name},
                          {"refTag", u.refTag},
                          {"rootNodeId", u.rootNodeId},
                          {"bioAlbumKey", u.bioAlbumKey},
                          {"suspended", u.suspended},
                          {"cartItemCount", u.cartItemCount}}}};
}

// Leaves out children, which fill() rebuilds from parentId.
Value StateJournal::entry(const NodeRecord& n) {
  return Map{{"node", Map{{"id", n.id},
                          {"user", n.user},
                          {"parentId", n.parentId},
                          {"name", n.name},
                          {"urlName", n.urlName},
                          {"type", n.type},
                          {"privacy", n.privacy},
                          {"securityType", n.securityType},
                          {"description", n.description},
                          {"albumKey", n.albumKey},
                          {"dateAdded", n.dateAdded}}}};
}

Value StateJournal::entry(const AlbumRecord& a) {
  return Map{
      {"album",
       Map{{"key", a.key}, {"user", a.user}, {"nodeId", a.nodeId}, {"imageCount", a.imageCount}}}};
}

Value StateJournal::entry(const ImageRecord& i) {
  return Map{{"image", Map{{"key", i.key},
                           {"user", i.user},
                           {"albumKey", i.albumKey},
                           {"fileName", i.fileName},
                           {"md5", i.md5},
                           {"size", static_cast<long long>(i.size)},
                           {"storedAt", static_cast<long long>(i.storedAt)},
                           {"dateUploaded", i.dateUploaded},
                           {"headers", headersValue(i.headers)}}}};
}

Value StateJournal::eventEntry(const Value& event) {
  return Map{{"event", event}};
}

bool StateJournal::load(ServiceState& state, std::string& error) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  const fs::path snapshot = fs::path(dir_) / kSnapshot;
  const fs::path journal = fs::path(dir_) / kJournal;
  Contents contents;
  if (fs::exists(snapshot, ec)) {
    auto parsed = Value::fromJSON(readFile(snapshot));
    if (!parsed) {
      error = "unreadable " + snapshot.string() + ": " + parsed.error()->localizedDescription();
      // An unreadable snapshot stops the load before any file is written, so it stays as it was.
      return false;
    }
    generation_ = parsed->getInteger("generation").value_or(0);
    contents.putList(*parsed, "users", contents.users);
    contents.putList(*parsed, "nodes", contents.nodes);
    contents.putList(*parsed, "albums", contents.albums);
    contents.putList(*parsed, "images", contents.images);
    if (const Value* events = parsed->get("events"); events && events->asArray()) {
      contents.events = *events->asArray();
    }
  }
  if (fs::exists(journal, ec)) {
    std::istringstream lines(readFile(journal));
    std::string line;
    bool current = false;  // written after this snapshot, not yet folded into it
    while (std::getline(lines, line)) {
      auto parsed = Value::fromJSON(line);
      // A line cut short by a crash is the last one; skip it.
      if (!parsed || !parsed->isMap()) continue;
      if (auto generation = parsed->getInteger("generation")) {
        // A generation line decides for the lines after it. If the process ended after snapshot 5
        // was written but before the journal was emptied, the journal still says 4; its changes
        // are already in the snapshot, so they are skipped.
        current = *generation == generation_;
        continue;
      }
      if (current) contents.apply(*parsed);
    }
  }
  fill(state, contents, fs::path(dir_));
  // The snapshot goes first, and the journal is emptied only if that worked; the other order could
  // lose changes that were in the journal alone.
  generation_ += 1;
  return writeSnapshot(state, error) && openJournal(error);
}

bool StateJournal::writeSnapshot(const ServiceState& state, std::string& error) {
  Array users, nodes, albums, images;
  // Takes the bare record out of its {"user": ...} wrapper, as putList() expects it. It returns a
  // copy, because the entry passed in is a temporary.
  auto inner = [](const Value& entry, const char* kind) { return *entry.get(kind); };
  for (const auto& name : state.userOrder)
    users.push_back(inner(entry(state.users.at(name)), "user"));
  for (const auto& id : state.nodeOrder) nodes.push_back(inner(entry(state.nodes.at(id)), "node"));
  // Albums have no order list, so they are written in key order.
  for (const auto& [key, album] : state.albums) albums.push_back(inner(entry(album), "album"));
  for (const auto& key : state.imageOrder) {
    images.push_back(inner(entry(state.images.at(key)), "image"));
  }
  Value root = Map{{"generation", static_cast<long long>(generation_)},
                   {"users", users},
                   {"nodes", nodes},
                   {"albums", albums},
                   {"images", images},
                   {"events", Array(state.events)}};
  const fs::path target = fs::path(dir_) / kSnapshot;
  // Written beside the target and then renamed over it, so a process that stops midway leaves the
  // old snapshot in place. The inner block closes the stream before the rename.
  const fs::path temporary = fs::path(dir_) / (std::string(kSnapshot) + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << root.toJSON(true);
    if (!out.flush()) {
      error = "cannot write " + temporary.string();
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) {
    error = "cannot replace " + target.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// Must follow a written snapshot, since O_TRUNC drops the lines folded into it. The generation
// line comes first, because load() ignores entries that no matching one precedes.
bool StateJournal::openJournal(std::string& error) {
  const std::string path = (fs::path(dir_) / kJournal).string();
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!append({Map{{"generation", static_cast<long long>(generation_)}}})) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

bool StateJournal::append(const std::vector<Value>& entries) {
  // With nothing to write, the result just tells whether the journal is open.
  if (fd_ < 0 || entries.empty()) return fd_ >= 0;
  std::string lines;
  for (const Value& e : entries) lines += e.toJSON() + "\n";
  return writeAll(fd_, lines);
}

}  // namespace OrvantaTesting
