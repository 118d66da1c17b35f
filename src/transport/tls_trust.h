// How a secure transport decides to trust the device's certificate, and what the device
// offered. Set per context before connecting.
#ifndef MIRRANE_TRANSPORT_TLS_TRUST_H_
#define MIRRANE_TRANSPORT_TLS_TRUST_H_

#include <cstdint>
#include <string>

namespace mirrane {

struct TlsTrust {
  std::string caFile;            // extra trusted CAs (PEM, UTF-8 path); empty for none
  std::string pinnedSha256;      // 64 upper-case hex digits; empty for none
  bool allowUnverified = false;  // accept any certificate
  // Filled by the transport during the handshake: SHA-256 of the offered leaf certificate.
  std::string offeredSha256;  // 64 upper-case hex digits; empty before a certificate is seen
  std::wstring offeredSha256Wide;
};

// True when `utf8Path` names a readable PEM file that holds at least one certificate.
bool IsUsableCaFile(const std::string& utf8Path);

}  // namespace mirrane

#endif  // MIRRANE_TRANSPORT_TLS_TRUST_H_
