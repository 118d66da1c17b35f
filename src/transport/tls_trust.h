// How a secure transport decides to trust the device's certificate, and what the device
// offered. Set per context before connecting.
#ifndef MIRRANE_TRANSPORT_TLS_TRUST_H_
#define MIRRANE_TRANSPORT_TLS_TRUST_H_

#include <cstddef>
#include <cstdint>
#include <string>

struct x509_store_st;

namespace mirrane {

// Why the offered certificate failed verification; the values of MIRRANE_CERTIFICATE_*.
enum class CertificateProblem : int {
  kNone = 0,           // verified, or no certificate checked yet
  kUnknownIssuer = 1,  // self-signed, or its issuer is not trusted
  kNameMismatch = 2,   // not issued for the host connected to
  kExpired = 3,
  kNotYetValid = 4,
  kNoCertificate = 5,  // the device offered none
  kOther = 6,          // another failure of the chain (see the text)
};

struct TlsTrust {
  // Extra trusted CAs: the PEM text of the CA file, read once when it was set; empty for none.
  std::string caCertificates;
  std::string pinnedSha256;      // 64 upper-case hex digits; empty for none
  bool allowUnverified = false;  // accept any certificate
  // Filled by the transport during the handshake: SHA-256 of the offered leaf certificate.
  std::string offeredSha256;  // 64 upper-case hex digits; empty before a certificate is seen
  std::wstring offeredSha256Wide;
  // Filled by the transport after the handshake: the verification result of the offered
  // certificate, also when a pin or allowUnverified accepted it anyway.
  CertificateProblem problem = CertificateProblem::kNone;
  std::string problemText;  // the TLS library's words for it; empty for kNone
  std::wstring problemTextWide;
};

// The largest CA file that is read; a bundle of every public root is far smaller.
inline constexpr std::size_t kMaxCaFileSize = 4u << 20;

// Reads the CA file at `path` into `pem`: a regular file, or on POSIX a pipe that ends within
// a few seconds (a FIFO without a writer reads as empty), of at most kMaxCaFileSize bytes that
// holds at least one PEM certificate. A directory, a device or a socket is refused without
// waiting on it. False, with `pem` untouched, otherwise.
bool ReadCaFile(const std::wstring& path, std::string* pem);
// Takes the PEM text `text` into `pem` when it is at most kMaxCaFileSize bytes and holds at
// least one certificate; false, with `pem` untouched, otherwise.
bool TakeCaCertificates(std::string text, std::string* pem);

// Adds every certificate of the PEM text `pem` to `store`; the number added. Text between the
// certificates is ignored; a certificate already in the store counts as added.
int AddPemCertificates(x509_store_st* store, const std::string& pem);

}  // namespace mirrane

#endif  // MIRRANE_TRANSPORT_TLS_TRUST_H_
