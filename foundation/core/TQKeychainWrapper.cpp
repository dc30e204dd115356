/*
 * Keeps maps in the keychain, each archived to bytes and stored as a generic password under its
 * key. A write archives the map, tries to add an item and updates the existing one if it is a
 * duplicate. A read fetches and decodes the item; when that yields nothing, dictionary() moves the
 * value over from an older Locksmith item and reads again. Decoded maps pass through a one-entry
 * cache shared by the whole process.
 */
#include "orvanta/foundation/core/TQKeychainWrapper.h"

#include <mutex>
#include <set>

#include "orvanta/foundation/core/Logger.h"
#include "orvanta/platform/data/KeyedArchive.h"
#include "orvanta/platform/system/Bundle.h"

namespace OrvantaCore {

using OrvantaPlatform::Data;
using OrvantaPlatform::Keychain;
using OrvantaPlatform::KeychainQuery;
using OrvantaPlatform::Map;
namespace Status = OrvantaPlatform::KeychainStatus;

namespace {

Data utf8Bytes(std::string_view text) {
  return Data(text.begin(), text.end());
}

}  // namespace

// These texts are the account names of stored items, current and legacy alike, so changing one
// makes values already saved under it unreachable.
std::string_view TQKeychainWrapper::rawValue(TQKeychainKey key) {
  switch (key) {
    case TQKeychainKey::identifier:
      return "orvantaIdentifier";
    case TQKeychainKey::login:
      return "orvantaLogin";
  }
  return "orvantaLogin";
}

std::optional<TQKeychainWrapper::TQKeychainKey> TQKeychainWrapper::keyFromRawValue(
    std::string_view raw) {
  // The list is written out by hand: a new key must be added here too, or its text will not be
  // recognised.
  for (auto key : {TQKeychainKey::identifier, TQKeychainKey::login})
    if (rawValue(key) == raw) return key;
  return std::nullopt;
}

// Worked out once, on first use. The fixed identifier stands in when there is no main bundle or it
// has no identifier.
const std::string& TQKeychainWrapper::orvantaLockSmithService() {
  static const std::string service = [] {
    auto main = OrvantaPlatform::Bundle::main();
    auto identifier = main ? main->bundleIdentifier() : std::nullopt;
    return identifier.value_or("com.orvanta.Orvanta") + ".Locksmith";
  }();
  return service;
}

TQKeychainWrapper::TQKeychainWrapper(std::string serviceName)
    : KeychainWrapper(std::move(serviceName), std::nullopt) {}

std::optional<Data> TQKeychainWrapper::archive(const Map& value) {
  auto bytes = OrvantaPlatform::KeyedArchive::archive(OrvantaPlatform::Value(value));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Decodes bytes into a map, or gives nothing when they do not decode or the root is not a map. The
// cache compares the full bytes, so a changed item is not answered with its old value, and
// failures are not remembered.
std::optional<Map> TQKeychainWrapper::unarchive(const Data& bytes) {
  static const std::set<std::string> allowed{"NSDictionary", "NSString", "NSNumber", "NSData"};
  // The token is read for every request: the same bytes decode once.
  struct LastDecoded {
    std::mutex m;
    Data bytes;
    std::optional<Map> value;
  };
  // Allocated once and never destroyed, so it still exists for calls made while other statics are
  // being torn down.
  static auto* last = new LastDecoded();
  {
    // The lock is dropped before decoding, so a slow decode does not hold up other readers. Two
    // threads may decode the same bytes, and the later one's result stays.
    std::lock_guard lock(last->m);
    if (last->value && last->bytes == bytes) return last->value;
  }
  auto root = OrvantaPlatform::KeyedArchive::unarchive(bytes, allowed);
  if (!root || !root->asMap()) return std::nullopt;
  std::lock_guard lock(last->m);
  last->bytes = bytes;
  last->value = *root->asMap();
  // The copy for the caller is made while the lock is still held.
  return last->value;
}

// The one description of a current item, shared by reading, adding, updating and removing so that
// they agree on its identity. The key goes into both the generic attribute and the account.
KeychainQuery TQKeychainWrapper::setupKeychainQueryDictionary(
    std::string_view key, std::optional<Accessibility> accessibility) {
  KeychainQuery query;
  query.itemClass = OrvantaPlatform::KeychainItemClass::GenericPassword;
  query.service = serviceName();
  query.accessible = accessibility;
  query.accessGroup = accessGroup();
  query.generic = utf8Bytes(key);
  query.account = std::string(key);
  return query;
}

std::optional<Data> TQKeychainWrapper::data(std::string_view key,
                                            std::optional<Accessibility> accessibility, bool) {
  auto match = Keychain::copyMatching(setupKeychainQueryDictionary(key, accessibility),
                                      OrvantaPlatform::KeychainMatchLimit::One);
  if (match.status != Status::kSuccess || match.items.empty()) return std::nullopt;
  return match.items.front().data;
}

// Adds first and falls back to an update, so no separate lookup is needed to tell a new key from
// an existing one.
bool TQKeychainWrapper::set(const Data& value, std::string_view key,
                            std::optional<Accessibility> accessibility, bool) {
  KeychainQuery query = setupKeychainQueryDictionary(key, accessibility);
  OrvantaPlatform::KeychainItem item;
  // The identifying fields are copied from the query so that later lookups by the same key match
  // this item.
  item.itemClass = query.itemClass;
  item.service = query.service.value_or("");
  item.account = query.account.value_or("");
  item.generic = query.generic;
  item.accessGroup = query.accessGroup;
  item.accessible = Accessibility::AfterFirstUnlock;
  item.data = value;
  int status = Keychain::add(item);
  if (status == Status::kSuccess) return true;
  if (status == Status::kDuplicateItem) return update(value, key, accessibility);
  return false;
}

bool TQKeychainWrapper::update(const Data& value, std::string_view key,
                               std::optional<Accessibility> accessibility) {
  // Only the data is listed as a change; no other attribute of the stored item is given a new
  // value.
  OrvantaPlatform::KeychainChanges changes;
  changes.data = value;
  return Keychain::update(setupKeychainQueryDictionary(key, accessibility), changes) ==
         Status::kSuccess;
}

bool TQKeychainWrapper::removeObject(std::string_view key,
                                     std::optional<Accessibility> accessibility, bool) {
  return Keychain::remove(setupKeychainQueryDictionary(key, accessibility)) == Status::kSuccess;
}

bool TQKeychainWrapper::set(const Map& value, TQKeychainKey key,
                            std::optional<Accessibility> accessibility) {
  auto bytes = archive(value);
  // A map that cannot be archived leaves the stored item as it was.
  if (!bytes) return false;
  return set(*bytes, rawValue(key), accessibility, false);
}

bool TQKeychainWrapper::removeObject(TQKeychainKey key,
                                     std::optional<Accessibility> accessibility) {
  return removeObject(rawValue(key), accessibility, false);
}

// A missing item and one that does not decode both give nothing, so either sends dictionary() on
// to the migration.
std::optional<Map> TQKeychainWrapper::readCurrent(TQKeychainKey key,
                                                  std::optional<Accessibility> accessibility) {
  auto bytes = data(rawValue(key), accessibility, false);
  if (!bytes) return std::nullopt;
  return unarchive(*bytes);
}

std::optional<Map> TQKeychainWrapper::dictionary(TQKeychainKey key,
                                                 std::optional<Accessibility> accessibility) {
  if (auto current = readCurrent(key, accessibility)) return current;
  if (!migrateLockSmithValues(key, orvantaLockSmithService())) return std::nullopt;
  // Reads the migrated item back through the normal path instead of returning the legacy map
  // directly.
  return readCurrent(key, accessibility);
}

// Legacy items are looked up by class, service and account alone, without the generic attribute or
// access group that current queries carry.
KeychainQuery TQKeychainWrapper::legacyQuery(TQKeychainKey key, std::string_view service) {
  KeychainQuery query;
  query.itemClass = OrvantaPlatform::KeychainItemClass::GenericPassword;
  query.service = std::string(service);
  query.account = std::string(rawValue(key));
  return query;
}

std::optional<Map> TQKeychainWrapper::getLockSmithValues(TQKeychainKey key,
                                                         std::string_view service) {
  auto match =
      Keychain::copyMatching(legacyQuery(key, service), OrvantaPlatform::KeychainMatchLimit::One);
  // Finding no legacy item is the ordinary case and stays silent; the error below is for a
  // successful lookup that yields no usable map.
  if (match.status != Status::kSuccess) return std::nullopt;
  std::optional<Map> values;
  if (!match.items.empty()) values = unarchive(match.items.front().data);
  if (!values)
    log().error(DefaultLogs::global,
                "Failed to convert keychain value to expected locksmith format.");
  return values;
}

// The status is dropped because the value has already been copied; a leftover item is consulted
// again only if the current one cannot be read.
void TQKeychainWrapper::deleteLockSmithValues(TQKeychainKey key, std::string_view service) {
  (void)Keychain::remove(legacyQuery(key, service));
}

// The order protects the value: the old item is deleted only after the new one is stored, so a
// failed write leaves it in place for a later attempt.
bool TQKeychainWrapper::migrateLockSmithValues(TQKeychainKey key, std::string_view service) {
  auto legacy = getLockSmithValues(key, service);
  if (!legacy) return false;
  if (!set(*legacy, key, Accessibility::AfterFirstUnlock)) return false;
  deleteLockSmithValues(key, service);
  return true;
}

}  // namespace OrvantaCore
