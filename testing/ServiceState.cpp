#include "testing/ServiceState.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/TextUtilities.h"

namespace OrvantaTesting {

using OrvantaPlatform::Array;
using OrvantaPlatform::Map;

namespace fs = std::filesystem;

std::string md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string isoDate(double secondsSince1970) {
  std::time_t t = static_cast<std::time_t>(secondsSince1970);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buffer;
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ServiceState::ServiceState(std::string domain, std::string stateDir)
    : domain_(std::move(domain)), stateDir_(std::move(stateDir)), random_(std::random_device{}()) {}

std::string ServiceState::randomKey(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out.push_back(kAlphabet[pick(random_)]);
  return out;
}

std::string ServiceState::randomDigits(std::size_t length) {
  std::uniform_int_distribution<int> pick(0, 9);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>('0' + pick(random_)));
  return out;
}

std::string ServiceState::randomSecret() {
  // Base64 of random bytes: secrets then hold '+' and '/' now and then,
  // which clients must percent-encode when they answer or sign with them.
  unsigned char bytes[48];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(random_());
  }
  char text[65];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), bytes, sizeof bytes);
  return std::string(text, 64);
}

UserRecord& ServiceState::addUser(const std::string& name, const std::string& password,
                                  std::optional<std::string> mfaCode) {
  auto it = users.find(name);
  if (it != users.end()) {
    it->second.password = password;
    it->second.mfaCode = std::move(mfaCode);
    return it->second;
  }
  UserRecord& record = users[name];
  record.name = name;
  record.password = password;
  record.mfaCode = std::move(mfaCode);
  record.refTag = randomKey(10);
  userOrder.push_back(name);
  NodeRecord& root = createNode(name, "", "", "", "Folder", "Public", "None", "");
  record.rootNodeId = root.id;
  return record;
}

namespace {

template <class M>
typename M::mapped_type* lookup(M& records, const std::string& key) {
  auto it = records.find(key);
  return it == records.end() ? nullptr : &it->second;
}

}  // namespace

UserRecord* ServiceState::user(const std::string& name) {
  return lookup(users, name);
}

NodeRecord* ServiceState::node(const std::string& id) {
  return lookup(nodes, id);
}

AlbumRecord* ServiceState::album(const std::string& key) {
  return lookup(albums, key);
}

ImageRecord* ServiceState::image(const std::string& key) {
  return lookup(images, key);
}

TokenRecord* ServiceState::token(const std::string& key) {
  return lookup(tokens, key);
}

NodeRecord& ServiceState::createNode(const std::string& user, const std::string& parentId,
                                     std::string name, std::string urlName, std::string type,
                                     std::string privacy, std::string securityType,
                                     std::string description) {
  std::string id;
  do {
    id = randomKey(6);
  } while (nodes.count(id));
  NodeRecord& record = nodes[id];
  record.id = id;
  record.user = user;
  record.parentId = parentId;
  record.name = std::move(name);
  record.urlName = std::move(urlName);
  record.type = std::move(type);
  record.privacy = std::move(privacy);
  record.securityType = std::move(securityType);
  record.description = std::move(description);
  record.dateAdded = nowSeconds();
  nodeOrder.push_back(id);
  if (NodeRecord* parent = node(parentId)) parent->children.push_back(id);
  if (record.type == "Album") {
    std::string key;
    do {
      key = randomKey(6);
    } while (albums.count(key));
    AlbumRecord& album = albums[key];
    album.key = key;
    album.user = user;
    album.nodeId = id;
    record.albumKey = key;
  }
  return record;
}

NodeRecord* ServiceState::childWithUrlName(const std::string& parentId,
                                           const std::string& urlName) {
  NodeRecord* parent = node(parentId);
  if (!parent) return nullptr;
  for (const auto& childId : parent->children) {
    NodeRecord* child = node(childId);
    if (child && OrvantaPlatform::equalsIgnoringCase(child->urlName, urlName)) {
      return child;
    }
  }
  return nullptr;
}

AlbumRecord& ServiceState::systemAlbum(UserRecord& owner) {
  if (AlbumRecord* existing = album(owner.bioAlbumKey)) return *existing;
  std::string key;
  do {
    key = randomKey(6);
  } while (albums.count(key));
  AlbumRecord& record = albums[key];
  record.key = key;
  record.user = owner.name;
  owner.bioAlbumKey = key;
  return record;
}

ImageRecord& ServiceState::addImage(const std::string& user, const std::string& albumKey,
                                    std::string fileName, std::string bytes,
                                    std::vector<std::pair<std::string, std::string>> headers) {
  std::string key;
  do {
    key = randomKey(7);
  } while (images.count(key));
  ImageRecord& record = images[key];
  record.key = key;
  record.user = user;
  record.albumKey = albumKey;
  imageOrder.push_back(key);
  replaceImage(record, std::move(fileName), std::move(bytes), std::move(headers));
  if (AlbumRecord* owner = album(albumKey)) {
    owner->images.push_back(key);
    owner->imageCount += 1;
  }
  return record;
}

void ServiceState::replaceImage(ImageRecord& image, std::string fileName, std::string bytes,
                                std::vector<std::pair<std::string, std::string>> headers) {
  image.fileName = std::move(fileName);
  image.bytes = std::move(bytes);
  image.md5 = md5Hex(image.bytes);
  image.headers = std::move(headers);
  image.dateUploaded = nowSeconds();
  if (!stateDir_.empty()) {
    std::error_code ec;
    fs::create_directories(fs::path(stateDir_) / "uploads", ec);
    std::ofstream out(fs::path(stateDir_) / "uploads" / image.key, std::ios::binary);
    out.write(image.bytes.data(), static_cast<std::streamsize>(image.bytes.size()));
  }
}

TokenRecord& ServiceState::issueToken(TokenRecord::Kind kind, const std::string& user) {
  std::string key;
  do {
    key = randomKey(32);
  } while (tokens.count(key));
  TokenRecord& record = tokens[key];
  record.key = key;
  record.secret = randomSecret();
  record.kind = kind;
  record.user = user;
  return record;
}

void ServiceState::eraseToken(const std::string& key) {
  tokens.erase(key);
}

void ServiceState::revokeTokens(const std::string& user) {
  for (auto it = tokens.begin(); it != tokens.end();) {
    it = it->second.user == user ? tokens.erase(it) : std::next(it);
  }
}

std::string ServiceState::urlPath(const NodeRecord& start) {
  std::string path;
  const NodeRecord* current = &start;
  for (int depth = 0; current && !current->parentId.empty() && depth < 64; ++depth) {
    path = "/" + current->urlName + path;
    current = node(current->parentId);
  }
  return path;
}

bool ServiceState::isWithin(const NodeRecord& start, const std::string& ancestorId) {
  const NodeRecord* current = &start;
  for (int depth = 0; current && depth < 64; ++depth) {
    if (current->id == ancestorId) return true;
    current = node(current->parentId);
  }
  return false;
}

namespace {

Value headersValue(const std::vector<std::pair<std::string, std::string>>& headers) {
  Array list;
  for (const auto& [name, value] : headers) list.push_back(Array{Value(name), Value(value)});
  return list;
}

std::string text(const Value& v, const char* key) {
  return v.getString(key).value_or("");
}

}  // namespace

void ServiceState::save() const {
  if (stateDir_.empty()) return;
  Array userList, nodeList, albumList, imageList;
  for (const auto& name : userOrder) {
    const UserRecord& u = users.at(name);
    userList.push_back(Map{{"name", u.name},
                           {"refTag", u.refTag},
                           {"rootNodeId", u.rootNodeId},
                           {"bioAlbumKey", u.bioAlbumKey},
                           {"suspended", u.suspended},
                           {"cartItemCount", u.cartItemCount}});
  }
  for (const auto& id : nodeOrder) {
    const NodeRecord& n = nodes.at(id);
    nodeList.push_back(Map{{"id", n.id},
                           {"user", n.user},
                           {"parentId", n.parentId},
                           {"name", n.name},
                           {"urlName", n.urlName},
                           {"type", n.type},
                           {"privacy", n.privacy},
                           {"securityType", n.securityType},
                           {"description", n.description},
                           {"albumKey", n.albumKey},
                           {"dateAdded", n.dateAdded}});
  }
  for (const auto& [key, a] : albums) {
    Array imageKeys;
    for (const auto& k : a.images) imageKeys.push_back(k);
    albumList.push_back(Map{{"key", a.key},
                            {"user", a.user},
                            {"nodeId", a.nodeId},
                            {"imageCount", a.imageCount},
                            {"images", imageKeys}});
  }
  for (const auto& key : imageOrder) {
    const ImageRecord& i = images.at(key);
    imageList.push_back(Map{{"key", i.key},
                            {"user", i.user},
                            {"albumKey", i.albumKey},
                            {"fileName", i.fileName},
                            {"md5", i.md5},
                            {"size", static_cast<long long>(i.bytes.size())},
                            {"dateUploaded", i.dateUploaded},
                            {"headers", headersValue(i.headers)}});
  }
  Value root = Map{{"users", userList},
                   {"nodes", nodeList},
                   {"albums", albumList},
                   {"images", imageList},
                   {"events", Array(events)}};
  std::error_code ec;
  fs::create_directories(stateDir_, ec);
  fs::path target = fs::path(stateDir_) / "state.json";
  fs::path temporary = fs::path(stateDir_) / "state.json.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << root.toJSON(true);
    if (!out) return;
  }
  fs::rename(temporary, target, ec);
}

bool ServiceState::load(std::string& error) {
  if (stateDir_.empty()) return true;
  fs::path file = fs::path(stateDir_) / "state.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return true;
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto parsed = Value::fromJSON(buffer.str());
  if (!parsed) {
    error = "unreadable " + file.string() + ": " + parsed.error()->localizedDescription();
    return false;
  }
  const Value& root = *parsed;
  auto list = [&](const char* key) -> const Array& {
    static const Array kEmpty;
    const Value* v = root.get(key);
    return v && v->asArray() ? *v->asArray() : kEmpty;
  };
  for (const Value& v : list("users")) {
    UserRecord u;
    u.name = text(v, "name");
    if (u.name.empty() || users.count(u.name)) continue;
    u.refTag = text(v, "refTag");
    u.rootNodeId = text(v, "rootNodeId");
    u.bioAlbumKey = text(v, "bioAlbumKey");
    u.suspended = v.getBool("suspended").value_or(false);
    u.cartItemCount = static_cast<int>(v.getInteger("cartItemCount").value_or(0));
    userOrder.push_back(u.name);
    users[u.name] = std::move(u);
  }
  for (const Value& v : list("nodes")) {
    NodeRecord n;
    n.id = text(v, "id");
    if (n.id.empty() || nodes.count(n.id)) continue;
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
    nodeOrder.push_back(n.id);
    nodes[n.id] = std::move(n);
  }
  for (const auto& id : nodeOrder) {
    NodeRecord& n = nodes[id];
    if (NodeRecord* parent = node(n.parentId)) parent->children.push_back(id);
  }
  for (const Value& v : list("albums")) {
    AlbumRecord a;
    a.key = text(v, "key");
    if (a.key.empty()) continue;
    a.user = text(v, "user");
    a.nodeId = text(v, "nodeId");
    a.imageCount = static_cast<int>(v.getInteger("imageCount").value_or(0));
    if (const Value* keys = v.get("images"); keys && keys->asArray()) {
      for (const Value& k : *keys->asArray()) {
        if (k.asString()) a.images.push_back(*k.asString());
      }
    }
    albums[a.key] = std::move(a);
  }
  for (const Value& v : list("images")) {
    ImageRecord i;
    i.key = text(v, "key");
    if (i.key.empty() || i.key.find('/') != std::string::npos || images.count(i.key)) continue;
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
    std::ifstream bytes(fs::path(stateDir_) / "uploads" / i.key, std::ios::binary);
    std::stringstream content;
    content << bytes.rdbuf();
    i.bytes = content.str();
    i.md5 = md5Hex(i.bytes);
    imageOrder.push_back(i.key);
    images[i.key] = std::move(i);
  }
  for (const Value& v : list("events")) events.push_back(v);
  return true;
}

}  // namespace OrvantaTesting
