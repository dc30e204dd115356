#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvanta/foundation/core/KeychainWrapper.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/storage/Keychain.h"

namespace OrvantaCore {

// Small dictionaries kept as generic-password items of one service, one item
// per key, archived with the keyed archiver. Items in the legacy layout (the
// service orvantaLockSmithService()) are moved to the current one when the
// current item is missing. Holds no item data; cheap to create.
class TQKeychainWrapper : public KeychainWrapper {
 public:
  enum class TQKeychainKey { identifier, login };
  // "orvantaIdentifier", "orvantaLogin": the items' accounts.
  static std::string_view rawValue(TQKeychainKey key);
  static std::optional<TQKeychainKey> keyFromRawValue(std::string_view raw);

  // The legacy service: the main bundle's identifier (or
  // "com.orvanta.Orvanta") followed by ".Locksmith", computed once.
  static const std::string& orvantaLockSmithService();

  explicit TQKeychainWrapper(std::string serviceName);

  // The stored dictionary, after migrating a legacy item if needed.
  virtual std::optional<OrvantaPlatform::Map> dictionary(
      TQKeychainKey key, std::optional<Accessibility> accessibility);
  virtual bool set(const OrvantaPlatform::Map& value, TQKeychainKey key,
                   std::optional<Accessibility> accessibility);
  // True when the keychain deleted something.
  virtual bool removeObject(TQKeychainKey key, std::optional<Accessibility> accessibility);

  // Items are always written with AfterFirstUnlock; the synchronizable flag
  // is ignored.
  std::optional<OrvantaPlatform::Data> data(std::string_view key,
                                            std::optional<Accessibility> accessibility,
                                            bool isSynchronizable) override;
  bool set(const OrvantaPlatform::Data& value, std::string_view key,
           std::optional<Accessibility> accessibility, bool isSynchronizable) override;
  bool removeObject(std::string_view key, std::optional<Accessibility> accessibility,
                    bool isSynchronizable) override;

  std::optional<OrvantaPlatform::Map> getLockSmithValues(TQKeychainKey key,
                                                         std::string_view service);
  void deleteLockSmithValues(TQKeychainKey key, std::string_view service);
  bool migrateLockSmithValues(TQKeychainKey key, std::string_view service);

  // The archive form of a dictionary, and its reading: only dictionaries,
  // strings, numbers and data unarchive; anything else reads as no value.
  static std::optional<OrvantaPlatform::Data> archive(const OrvantaPlatform::Map& value);
  static std::optional<OrvantaPlatform::Map> unarchive(const OrvantaPlatform::Data& bytes);

 protected:
  virtual bool update(const OrvantaPlatform::Data& value, std::string_view key,
                      std::optional<Accessibility> accessibility);
  virtual OrvantaPlatform::KeychainQuery setupKeychainQueryDictionary(
      std::string_view key, std::optional<Accessibility> accessibility);

 private:
  std::optional<OrvantaPlatform::Map> readCurrent(TQKeychainKey key,
                                                  std::optional<Accessibility> accessibility);
  static OrvantaPlatform::KeychainQuery legacyQuery(TQKeychainKey key, std::string_view service);
};

}  // namespace OrvantaCore
