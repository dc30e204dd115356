#pragma once

// A throw-away certificate authority and one server certificate it signs,
// made at start with an EC P-256 key each, for the emulator's TLS.

#include <string>
#include <vector>

namespace OrvantaTesting {

struct ServerIdentity {
  std::string caCertificatePEM;
  std::string certificatePEM;  // the server's certificate followed by the CA's
  std::string privateKeyPEM;   // the server's key; kept in memory only
};

// DNS names and IP addresses (dotted quads) go into subjectAltName.
// Returns false with a reason in error when OpenSSL refuses a step.
bool makeServerIdentity(const std::vector<std::string>& dnsNames,
                        const std::vector<std::string>& ipAddresses, ServerIdentity& identity,
                        std::string& error);

}  // namespace OrvantaTesting
