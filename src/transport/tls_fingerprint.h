// SHA-256 fingerprints of certificates, as the trust settings hold them.
#ifndef MIRRANE_TRANSPORT_TLS_FINGERPRINT_H_
#define MIRRANE_TRANSPORT_TLS_FINGERPRINT_H_

#include <string>

struct x509_st;

namespace mirrane {

// 64 upper-case hex digits of the SHA-256 digest of the DER form; empty on failure.
std::string CertificateFingerprint(const x509_st* certificate);

// Brings a fingerprint given by a user into the stored form: 64 hex digits in any case,
// optionally separated by colons (or spaces). False when `text` is not such a fingerprint.
bool NormaliseFingerprint(const std::string& text, std::string* normalised);

}  // namespace mirrane

#endif  // MIRRANE_TRANSPORT_TLS_FINGERPRINT_H_
