/*
 * Writes a certificate's digest, or a fingerprint typed by a user, in one upper-case form, so that
 * both can be compared as plain strings.
 */
#include "transport/tls_fingerprint.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>

namespace mirrane {

std::string CertificateFingerprint(const x509_st* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &size) != 1) {
    return {};
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High four bits first: the byte 0xA3 becomes "A3".
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

bool NormaliseFingerprint(const std::string& text, std::string* normalised) {
  std::string digits;
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  // 32 digest bytes give 64 digits; on any other count `*normalised` keeps its old value.
  if (digits.size() != 64) return false;
  *normalised = std::move(digits);
  return true;
}

}  // namespace mirrane
