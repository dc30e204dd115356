#pragma once

#include <memory>
#include <string>
#include <utility>

namespace OrvantaSDK {

// An OAuth 1.0a key/secret pair: the client (consumer) credential or a token
// credential (request token, access token).
class OAuthCredential {
 public:
  OAuthCredential(std::string key, std::string secret)
      : key_(std::move(key)), secret_(std::move(secret)) {}

  const std::string& key() const { return key_; }
  const std::string& secret() const { return secret_; }

  friend bool operator==(const OAuthCredential& a, const OAuthCredential& b) {
    return a.key_ == b.key_ && a.secret_ == b.secret_;
  }

 private:
  std::string key_;
  std::string secret_;
};

using OAuthCredentialPtr = std::shared_ptr<const OAuthCredential>;

// The process-wide client credential that every request and signature reads;
// null until the embedding application assigns one. Guarded by a lock.
OAuthCredentialPtr clientCredential();
void setClientCredential(OAuthCredentialPtr credential);

}  // namespace OrvantaSDK
