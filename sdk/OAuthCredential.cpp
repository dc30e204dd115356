/*
 * Keeps the process's client credential behind a mutex and hands out shared pointers, so a
 * credential in use outlives its replacement.
 */
#include "orvanta/sdk/OAuthCredential.h"

#include <mutex>

namespace OrvantaSDK {

namespace {

struct CredentialHolder {
  std::mutex mutex;
  OAuthCredentialPtr credential;
};

CredentialHolder& holder() {
  // Built on first use, whatever the order of static initialisation.
  static CredentialHolder instance;
  return instance;
}

}  // namespace

OAuthCredentialPtr clientCredential() {
  auto& h = holder();
  std::lock_guard lock(h.mutex);
  return h.credential;
}

void setClientCredential(OAuthCredentialPtr credential) {
  auto& h = holder();
  std::lock_guard lock(h.mutex);
  h.credential = std::move(credential);
}

}  // namespace OrvantaSDK
