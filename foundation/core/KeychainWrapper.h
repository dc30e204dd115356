#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/storage/Keychain.h"

namespace OrvantaCore {

// The base of the keychain stores: a service name, an optional access group
// and three item operations on raw data that a store supplies.
class KeychainWrapper {
 public:
  using Accessibility = OrvantaPlatform::KeychainAccessibility;

  KeychainWrapper(std::string serviceName, std::optional<std::string> accessGroup)
      : serviceName_(std::move(serviceName)), accessGroup_(std::move(accessGroup)) {}
  // Virtual, so that deleting a store through a pointer to this base also runs the store's own
  // destructor.
  virtual ~KeychainWrapper() = default;
  // Declaring the copy operations deleted also leaves the class without implicit moves, so stores
  // are passed by reference or pointer.
  KeychainWrapper(const KeychainWrapper&) = delete;
  KeychainWrapper& operator=(const KeychainWrapper&) = delete;

  const std::string& serviceName() const { return serviceName_; }
  const std::optional<std::string>& accessGroup() const { return accessGroup_; }

  virtual std::optional<OrvantaPlatform::Data> data(std::string_view key,
                                                    std::optional<Accessibility> accessibility,
                                                    bool isSynchronizable) = 0;
  virtual bool set(const OrvantaPlatform::Data& value, std::string_view key,
                   std::optional<Accessibility> accessibility, bool isSynchronizable) = 0;
  virtual bool removeObject(std::string_view key, std::optional<Accessibility> accessibility,
                            bool isSynchronizable) = 0;

 private:
  std::string serviceName_;
  std::optional<std::string> accessGroup_;
};

}  // namespace OrvantaCore
