#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaPlatform {

// Status codes of the keychain calls, as the platform numbers them.
namespace KeychainStatus {
constexpr int kSuccess = 0;
constexpr int kParam = -50;             // malformed query or item
constexpr int kDuplicateItem = -25299;  // an item with that service/account/group exists
constexpr int kItemNotFound = -25300;
constexpr int kNotAvailable = -25291;  // the backend failed or cannot be reached
}  // namespace KeychainStatus

enum class KeychainItemClass { GenericPassword };

// The platform's accessibility constants, in their usual order.
enum class KeychainAccessibility {
  AfterFirstUnlock,
  AfterFirstUnlockThisDeviceOnly,
  Always,
  WhenPasscodeSetThisDeviceOnly,
  AlwaysThisDeviceOnly,
  WhenUnlocked,
  WhenUnlockedThisDeviceOnly,
};

// One generic-password item. Service, account and access group make its
// identity; adding a second item with the same three is a duplicate.
struct KeychainItem {
  KeychainItemClass itemClass = KeychainItemClass::GenericPassword;
  std::string service;
  std::string account;
  std::optional<Data> generic;
  std::optional<std::string> accessGroup;
  std::optional<KeychainAccessibility> accessible;
  Data data;
  bool operator==(const KeychainItem&) const = default;
};

// An absent attribute matches any value; a present one must equal the item's.
struct KeychainQuery {
  KeychainItemClass itemClass = KeychainItemClass::GenericPassword;
  std::optional<std::string> service;
  std::optional<std::string> account;
  std::optional<Data> generic;
  std::optional<std::string> accessGroup;
  std::optional<KeychainAccessibility> accessible;
};

// The attributes an update changes; absent ones stay.
struct KeychainChanges {
  std::optional<Data> data;
  std::optional<Data> generic;
  std::optional<KeychainAccessibility> accessible;
};

enum class KeychainMatchLimit { One, All };

struct KeychainMatch {
  int status = KeychainStatus::kItemNotFound;
  std::vector<KeychainItem> items;  // attributes and data of each match
};

class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  virtual std::string name() const = 0;
  // Where the items live, in words for the user ("the keychain file ...").
  virtual std::string location() const { return "the " + name() + " keychain"; }
  // Whether items can be read and written here, tried with an item of a
  // service of its own that is removed again; the error says in plain words
  // what is wrong and where.
  virtual Result<void> checkAccess();
  virtual int add(const KeychainItem& item) = 0;
  virtual KeychainMatch copyMatching(const KeychainQuery& query, KeychainMatchLimit limit) = 0;
  // Changes every matching item; kItemNotFound when none matches.
  virtual int update(const KeychainQuery& query, const KeychainChanges& changes) = 0;
  // Deletes every matching item; kItemNotFound when none matches.
  virtual int remove(const KeychainQuery& query) = 0;
};

// The process keychain. Backend choice, on first use: ORVANTA_KEYCHAIN
// "secret-service" or "file" forces one (a forced Secret Service that cannot
// be reached answers kNotAvailable); otherwise the Secret Service when the
// session bus offers one with a default collection, else the file backend.
class Keychain {
 public:
  static int add(const KeychainItem& item);
  static KeychainMatch copyMatching(const KeychainQuery& query,
                                    KeychainMatchLimit limit = KeychainMatchLimit::One);
  static int update(const KeychainQuery& query, const KeychainChanges& changes);
  static int remove(const KeychainQuery& query);

  static std::shared_ptr<KeychainBackend> backend();
  // The backend's location() and checkAccess().
  static std::string location();
  static Result<void> checkAccess();
  // Installs a backend (tests: makeInMemory()); nullptr chooses again from
  // the environment on next use.
  static void setBackend(std::shared_ptr<KeychainBackend> backend);

  static std::shared_ptr<KeychainBackend> makeInMemory();
  // Items in <folder>/items.plist, folder mode 0700, file mode 0600.
  static std::shared_ptr<KeychainBackend> makeFile(std::filesystem::path folder);
  // $XDG_DATA_HOME/orvanta/keychain (default ~/.local/share/orvanta/keychain).
  static std::filesystem::path defaultFileFolder();
  // Nothing when no session bus with a secret service is reachable.
  static std::shared_ptr<KeychainBackend> makeSecretService();
  static bool secretServiceReachable();
};

}  // namespace OrvantaPlatform
