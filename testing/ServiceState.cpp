/*
 * Keeps the service's records in maps and makes the random keys, secrets, MD5 sums and dates they
 * need. Callers look a record up as a pointer, null when there is none, then change it in place
 * and mark it through changed(), or call an operation that does the marking. The marks hold keys,
 * not copies, so save() looks the record up again and hands its latest form to the journal. load()
 * must run before the first change that is to be kept, because marks are dropped while there is no
 * journal.
 */
#include "orvanta/testing/ServiceState.h"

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
#include <vector>

#include "orvanta/platform/base/TextUtilities.h"
#include "orvanta/testing/StateJournal.h"

namespace OrvantaTesting {

using OrvantaPlatform::Array;
using OrvantaPlatform::Map;

namespace fs = std::filesystem;

namespace {

std::string hexOf(const unsigned char* digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::string md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return hexOf(digest, length);
}

std::string isoDate(double secondsSince1970) {
  std::time_t t = static_cast<std::time_t>(secondsSince1970);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buffer;
}

std::string md5OfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read is usually short, so the count actually read is hashed: 1 MiB plus 10 bytes
    // goes in as 1048576 and then 10.
    EVP_DigestUpdate(context, chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  // The loop also ends on a read error, without eof; the digest would then cover just part of the
  // file, so the result is empty instead.
  bool complete = in.eof();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return complete ? hexOf(digest, length) : std::string();
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// filesDir_ tests the member stateDir_, not the parameter already moved from. This works because
// members are initialised in declaration order and stateDir_ is declared first.
ServiceState::ServiceState(std::string domain, std::string stateDir, std::string filesDir)
    : domain_(std::move(domain)),
      stateDir_(std::move(stateDir)),
      filesDir_(stateDir_.empty() ? std::move(filesDir) : stateDir_),
      random_(std::random_device{}()) {}

ServiceState::~ServiceState() = default;

std::string ServiceState::randomKey(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // sizeof counts the closing NUL: 63 - 2 = 61 is the index of the last of the 62 characters, and
  // the distribution includes both ends.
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
  // 48 bytes encode to 48 / 3 * 4 = 64 characters without padding; EVP_EncodeBlock adds a NUL,
  // hence 65.
  char text[65];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), bytes, sizeof bytes);
  return std::string(text, 64);
}

UserRecord& ServiceState::addUser(const std::string& name, const std::string& password,
                                  std::optional<std::string> mfaCode) {
  auto it = users.find(name);
  // An existing account, perhaps read back from the state folder, keeps its root folder, refTag
  // and cart. Nothing is marked, since the journal entry holds neither the password nor the code.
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
  // The root is a node with no parent and an empty URL name. record stays valid across this call,
  // as createNode does not touch the users map.
  NodeRecord& root = createNode(name, "", "", "", "Folder", "Public", "None", "");
  record.rootNodeId = root.id;
  changed(record);
  return record;
}

namespace {

// Uses find, since operator[] would insert an empty record for an unknown key. The pointer stays
// valid while other records are added, until this one is erased.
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

// Adds the node and, for type "Album", an album record linked both ways through albumKey and
// nodeId. An empty parentId makes a root; an unknown one leaves the node listed under no parent.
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
  // The parent is not marked as changed: its entry leaves out children, and loading rebuilds them
  // from each node's parentId.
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
    changed(album);
  }
  changed(record);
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

// Creates the album on first use, without a node, so it is not in the tree. The owner is marked
// too: otherwise the next start would lose the key and a second album would be made.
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
  changed(record);
  changed(owner);
  return record;
}

ImageRecord& ServiceState::addImage(const std::string& user, const std::string& albumKey,
                                    std::string fileName, UploadBody body,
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
  replaceImage(record, std::move(fileName), std::move(body), std::move(headers));
  if (AlbumRecord* owner = album(albumKey)) {
    owner->images.push_back(key);
    owner->imageCount += 1;
    changed(*owner);
  }
  return record;
}

void ServiceState::replaceImage(ImageRecord& image, std::string fileName, UploadBody body,
                                std::vector<std::pair<std::string, std::string>> headers) {
  image.fileName = std::move(fileName);
  image.headers = std::move(headers);
  image.dateUploaded = nowSeconds();
  image.size = body.file.empty() ? body.bytes.size() : body.size;
  image.md5 = !body.md5.empty() ? body.md5 : md5Hex(body.bytes);
  std::error_code ec;
  fs::path target = fs::path(filesDir_) / "uploads" / image.key;
  if (!uploadsFolderMade_ && !filesDir_.empty() && !body.file.empty()) {
    fs::create_directories(target.parent_path(), ec);
    uploadsFolderMade_ = true;
  }
  // Reset first so that an image now kept as a file no longer points at its older bytes in
  // uploads.bin, which loading would prefer to the file.
  image.storedAt = -1;
  if (!body.file.empty()) {
    // Kept on disk only; same file system, so a rename.
    image.bytes.clear();
    fs::rename(body.file, target, ec);
    if (ec) {
      fs::copy_file(body.file, target, fs::copy_options::overwrite_existing, ec);
      fs::remove(body.file, ec);
    }
    image.file = target.string();
  } else {
    if (!image.file.empty()) fs::remove(image.file, ec);
    image.bytes = std::move(body.bytes);
    image.file.clear();
    if (journal_) image.storedAt = journal_->store(image.bytes);
  }
  changed(image);
}

std::string ServiceState::bytesOf(const ImageRecord& image) const {
  if (image.file.empty() || !image.bytes.empty()) return image.bytes;
  std::ifstream in(image.file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Both kinds share one map, so a key is unique across them. Tokens are not marked for saving and
// end with the process.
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

// Walks up from the node and puts each name in front: for Album in Folder under the root, path
// becomes "/Album", then "/Folder/Album", and the walk stops at the root's empty parentId. The
// limit of 64 steps ends it should the parents form a loop.
std::string ServiceState::urlPath(const NodeRecord& start) {
  std::string path;
  const NodeRecord* current = &start;
  for (int depth = 0; current && !current->parentId.empty() && depth < 64; ++depth) {
    path = "/" + current->urlName + path;
    current = node(current->parentId);
  }
  return path;
}

// The node itself counts. The answer is false once the walk passes the root, whose empty parentId
// finds no node, or after 64 steps.
bool ServiceState::isWithin(const NodeRecord& start, const std::string& ancestorId) {
  const NodeRecord* current = &start;
  for (int depth = 0; current && depth < 64; ++depth) {
    if (current->id == ancestorId) return true;
    current = node(current->parentId);
  }
  return false;
}

// A second change to a marked record adds nothing, since save() writes the record as it is by
// then. The kind is compared too, because a node and an album may have the same random key.
void ServiceState::mark(Kind kind, const std::string& key) {
  if (!journal_) return;
  // Saves come after every request, so the list stays short.
  for (const auto& change : changes_) {
    if (change.first == kind && change.second == key) return;
  }
  changes_.emplace_back(kind, key);
}

void ServiceState::changed(const UserRecord& user) {
  mark(Kind::User, user.name);
}

void ServiceState::changed(const NodeRecord& node) {
  mark(Kind::Node, node.id);
}

void ServiceState::changed(const AlbumRecord& album) {
  mark(Kind::Album, album.key);
}

void ServiceState::changed(const ImageRecord& image) {
  mark(Kind::Image, image.key);
}

void ServiceState::addEvent(Value event) {
  events.push_back(std::move(event));
}

void ServiceState::save() {
  if (!journal_) return;
  std::vector<Value> entries;
  for (const auto& [kind, key] : changes_) {
    switch (kind) {
      case Kind::User:
        if (const UserRecord* u = user(key)) entries.push_back(StateJournal::entry(*u));
        break;
      case Kind::Node:
        if (const NodeRecord* n = node(key)) entries.push_back(StateJournal::entry(*n));
        break;
      case Kind::Album:
        if (const AlbumRecord* a = album(key)) entries.push_back(StateJournal::entry(*a));
        break;
      case Kind::Image:
        if (const ImageRecord* i = image(key)) entries.push_back(StateJournal::entry(*i));
        break;
    }
  }
  // addEvent appends, so a count is enough to tell which events are saved: with savedEvents_ at 3
  // and 5 events, indexes 3 and 4 are written.
  for (; savedEvents_ < events.size(); ++savedEvents_) {
    entries.push_back(StateJournal::eventEntry(events[savedEvents_]));
  }
  changes_.clear();
  journal_->append(entries);
}

bool ServiceState::load(std::string& error) {
  if (stateDir_.empty()) return true;
  journal_ = std::make_unique<StateJournal>(stateDir_);
  if (!journal_->load(*this, error)) {
    // Without the journal, later marks and saves do nothing, so a folder that failed to load is
    // not written to after that.
    journal_.reset();
    return false;
  }
  changes_.clear();
  // The load has just put these events into the new snapshot; saving them again would double them
  // at the next start.
  savedEvents_ = events.size();
  return true;
}

}  // namespace OrvantaTesting
