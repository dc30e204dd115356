#pragma once

// What the emulated service knows: accounts, tokens, each user's node tree,
// albums, uploaded images and analytics events. Not locked: its owner
// (ServiceRouter) serialises every access. With a state folder, everything
// but passwords and token secrets is kept by a StateJournal (each change
// appended as it is saved) and the uploaded bytes in uploads/, and read back
// at the next start.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/platform/data/Value.h"

namespace OrvantaTesting {

using OrvantaPlatform::Value;

class StateJournal;

struct UserRecord {
  std::string name;
  std::string password;  // in memory only
  std::optional<std::string> mfaCode;
  std::string refTag;
  std::string rootNodeId;
  std::string bioAlbumKey;  // hidden album of the "Bio" system destination
  bool suspended = false;
  int cartItemCount = 0;
};

struct NodeRecord {
  std::string id;
  std::string user;
  std::string parentId;  // empty for the root
  std::string name;
  std::string urlName;
  std::string type;  // "Folder", "Album", "Page"
  std::string privacy = "Public";
  std::string securityType = "None";
  std::string description;
  std::string albumKey;  // albums only
  double dateAdded = 0;
  std::vector<std::string> children;
};

struct AlbumRecord {
  std::string key;
  std::string user;
  std::string nodeId;  // empty for a system album
  int imageCount = 0;
  std::vector<std::string> images;  // image keys, oldest first
};

struct ImageRecord {
  std::string key;
  std::string user;
  std::string albumKey;
  std::string fileName;
  std::string md5;
  std::string bytes;  // empty when the bytes are only in `file`
  std::string file;   // a large upload's bytes, kept on disk only
  std::size_t size = 0;
  std::int64_t storedAt = -1;  // where the state folder's uploads.bin holds the bytes
  double dateUploaded = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The bytes of an upload: in memory, or in a file (with its MD5) that the
// state takes over.
struct UploadBody {
  std::string bytes;
  std::string file;
  std::size_t size = 0;
  std::string md5;
};

struct TokenRecord {
  enum class Kind { Request, Access };
  std::string key;
  std::string secret;  // in memory only
  Kind kind = Kind::Request;
  std::string user;      // empty until a request token is authorised
  std::string verifier;  // of an authorised request token
  std::string permissions = "Modify";
};

class ServiceState {
 public:
  // Uploads taken over as files move to filesDir/uploads (the state folder
  // when there is one).
  ServiceState(std::string domain, std::string stateDir, std::string filesDir);
  ~ServiceState();

  // Reads what the state folder holds, when there is one.
  bool load(std::string& error);
  // Writes the changes marked since the last save, when there is a state
  // folder.
  void save();

  // Marks a record that was changed in place for the next save; the
  // operations below mark what they change themselves.
  void changed(const UserRecord& user);
  void changed(const NodeRecord& node);
  void changed(const AlbumRecord& album);
  void changed(const ImageRecord& image);
  void addEvent(Value event);

  // Creates the account with its root folder, or updates the password and
  // one-time code of an existing one.
  UserRecord& addUser(const std::string& name, const std::string& password,
                      std::optional<std::string> mfaCode);
  UserRecord* user(const std::string& name);
  NodeRecord* node(const std::string& id);
  AlbumRecord* album(const std::string& key);
  ImageRecord* image(const std::string& key);
  TokenRecord* token(const std::string& key);

  NodeRecord& createNode(const std::string& user, const std::string& parentId, std::string name,
                         std::string urlName, std::string type, std::string privacy,
                         std::string securityType, std::string description);
  // A child whose URL name equals urlName, ignoring ASCII case.
  NodeRecord* childWithUrlName(const std::string& parentId, const std::string& urlName);
  AlbumRecord& systemAlbum(UserRecord& user);
  ImageRecord& addImage(const std::string& user, const std::string& albumKey, std::string fileName,
                        UploadBody body, std::vector<std::pair<std::string, std::string>> headers);
  void replaceImage(ImageRecord& image, std::string fileName, UploadBody body,
                    std::vector<std::pair<std::string, std::string>> headers);
  // The image's bytes, from memory or from its file.
  std::string bytesOf(const ImageRecord& image) const;

  TokenRecord& issueToken(TokenRecord::Kind kind, const std::string& user);
  void eraseToken(const std::string& key);
  void revokeTokens(const std::string& user);

  // "/Folder/Album" of a node; empty for the root.
  std::string urlPath(const NodeRecord& node);
  // True when `node` is `ancestor` or lies below it.
  bool isWithin(const NodeRecord& node, const std::string& ancestorId);

  std::string randomKey(std::size_t length);
  std::string randomSecret();
  std::string randomDigits(std::size_t length);

  const std::string& domain() const { return domain_; }

  std::map<std::string, UserRecord> users;
  std::vector<std::string> userOrder;
  std::map<std::string, NodeRecord> nodes;
  std::vector<std::string> nodeOrder;
  std::map<std::string, AlbumRecord> albums;
  std::map<std::string, ImageRecord> images;
  std::vector<std::string> imageOrder;
  std::map<std::string, TokenRecord> tokens;
  std::vector<Value> events;

 private:
  enum class Kind { User, Node, Album, Image };
  void mark(Kind kind, const std::string& key);

  std::string domain_;
  std::string stateDir_;
  std::string filesDir_;
  bool uploadsFolderMade_ = false;
  std::mt19937_64 random_;
  std::unique_ptr<StateJournal> journal_;
  std::vector<std::pair<Kind, std::string>> changes_;  // since the last save, in order
  std::size_t savedEvents_ = 0;
};

std::string md5Hex(const std::string& bytes);
// Of the file's bytes, read in pieces; empty when it cannot be read.
std::string md5OfFile(const std::string& path);
// ISO 8601 UTC text of seconds since 1970.
std::string isoDate(double secondsSince1970);
double nowSeconds();

}  // namespace OrvantaTesting
