#pragma once

#include <memory>
#include <string>
#include <utility>

#include "orvanta/sdk/OAuthCredential.h"

namespace OrvantaTesting {

// Installs a client credential (or none) and puts the previous one back when
// it ends. Header-only, so tests of any module that links the SDK can use it.
class ClientCredentialScope {
 public:
  explicit ClientCredentialScope(OrvantaSDK::OAuthCredentialPtr credential)
      : saved_(OrvantaSDK::clientCredential()) {
    OrvantaSDK::setClientCredential(std::move(credential));
  }
  ClientCredentialScope(const std::string& key, const std::string& secret)
      : ClientCredentialScope(std::make_shared<const OrvantaSDK::OAuthCredential>(key, secret)) {}
  ~ClientCredentialScope() { OrvantaSDK::setClientCredential(saved_); }

  ClientCredentialScope(const ClientCredentialScope&) = delete;
  ClientCredentialScope& operator=(const ClientCredentialScope&) = delete;

 private:
  OrvantaSDK::OAuthCredentialPtr saved_;
};

}  // namespace OrvantaTesting
