/*
 * Builds X.509 certificates in memory with OpenSSL and writes them with their keys as PEM files.
 * The constructor makes the directory and then the CA, whose key and certificate stay in memory as
 * the signer for IssueLeaf; SelfSigned does without them. Both issue through NewKey,
 * NewCertificate and WriteFiles and free their key and certificate once the files exist. The
 * destructor removes the directory, so the paths handed out are good only while the factory lives.
 */
#include "tests/support/test_certificates.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace mirrane::testing {
namespace {

[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string("certificate factory: ") + what);
}

EVP_PKEY* NewKey() {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  EVP_PKEY* key = nullptr;
  // The order matters: the context must be initialised for key generation before the curve can be
  // set, and the curve must be set before the key is made. The caller owns the key returned.
  if (context == nullptr || EVP_PKEY_keygen_init(context) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context, NID_X9_62_prime256v1) != 1 ||
      EVP_PKEY_keygen(context, &key) != 1) {
    Fail("key generation");
  }
  EVP_PKEY_CTX_free(context);
  return key;
}

// Dotted IPv4 or IPv6 text (only addresses hold a colon), which goes into an IP name.
bool IsIpAddress(const std::string& name) {
  unsigned a, b, c, d;
  char tail;
  return std::sscanf(name.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) == 4 ||
         name.find(':') != std::string::npos;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The key identifier extensions are computed from these two certificates: "hash" reads the
  // subject's public key and "keyid" the issuer's identifier.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) Fail("extension");
  // The certificate takes a copy, appended at the end because of the -1, so the extension is still
  // ours to free.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` with subject CN `commonName`, signed by `issuerKey` as `issuer`
// (itself when null).
X509* NewCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                     EVP_PKEY* issuerKey, bool isCa, const std::string& altName) {
  X509* certificate = X509_new();
  if (certificate == nullptr) Fail("certificate");
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(certificate, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // With the top bit clear the positive number needs no leading zero byte in DER: a first byte of
  // 0xFF becomes 0x7F, and the serial fits in 16 bytes.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  // Starting an hour ago keeps the certificate valid for a verifier whose clock runs slightly
  // behind; the end lies 86400 seconds, one day, from now.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Mirrane Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // A self-signed certificate is its own signer, so the subject name above must be complete before
  // it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(signer));
  if (isCa) {
    AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
  }
  // The hash is taken over the public key, which therefore has to be set by now.
  AddExtension(certificate, signer, NID_subject_key_identifier, "hash");
  // This copies the issuer's subject key identifier, which the CA received when it went through
  // this same function.
  if (issuer != nullptr) {
    AddExtension(certificate, signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!altName.empty()) {
    // Clients compare an address with IP entries and a host name with DNS entries, so the prefix
    // decides whether verification can match: "::1" becomes "IP:::1".
    AddExtension(certificate, signer, NID_subject_alt_name,
                 (IsIpAddress(altName) ? "IP:" : "DNS:") + altName);
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // later change would invalidate it. Success returns the signature's size, not 1.
  if (X509_sign(certificate, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) {
    Fail("signing");
  }
  return certificate;
}

std::string Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  X509_digest(certificate, EVP_sha256(), digest, &size);
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Each byte gives two digits, high half first: 0xA7 becomes "A7", and the 32 bytes of SHA-256
  // become 64 digits.
  for (unsigned int i = 0; i < size; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

CertificateFiles WriteFiles(const std::string& directory, const std::string& stem, X509* cert,
                            EVP_PKEY* key) {
  CertificateFiles files;
  files.certificatePath = (std::filesystem::path(directory) / (stem + ".crt")).string();
  files.keyPath = (std::filesystem::path(directory) / (stem + ".key")).string();
  files.sha256 = Fingerprint(cert);
  FILE* out = std::fopen(files.certificatePath.c_str(), "wb");
  if (out == nullptr || PEM_write_X509(out, cert) != 1) Fail("writing a certificate");
  std::fclose(out);
  out = std::fopen(files.keyPath.c_str(), "wb");
  if (out == nullptr ||
      PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Fail("writing a key");
  }
  std::fclose(out);
  return files;
}

std::string NewDirectory() {
  std::random_device random;
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate =
        base / ("mirrane-certs-" + std::to_string(random()) + std::to_string(random()));
    std::error_code error;
    // create_directory returns false for a directory that already exists, so the name is taken
    // only if this call made it, and test processes running side by side do not share one.
    if (std::filesystem::create_directory(candidate, error)) return candidate.string();
  }
  Fail("temporary directory");
}

}  // namespace

TestCertificates::TestCertificates() : directory_(NewDirectory()) {
  EVP_PKEY* key = NewKey();
  X509* certificate = NewCertificate(key, "Mirrane Test CA", nullptr, nullptr, true, "");
  // Held as void* so that the header needs no OpenSSL types; IssueLeaf and the destructor cast
  // them back.
  caKey_ = key;
  caCert_ = certificate;
  ca_ = WriteFiles(directory_, "ca", certificate, key);
}

TestCertificates::~TestCertificates() {
  X509_free(static_cast<X509*>(caCert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(caKey_));
  std::error_code error;
  // The overload with an error code does not throw on a file system error, which matters in a
  // destructor.
  std::filesystem::remove_all(directory_, error);
}

CertificateFiles TestCertificates::IssueLeaf(const std::string& name, const std::string& stem) {
  EVP_PKEY* key = NewKey();
  // The name serves both as the common name and as the subject alternative name.
  X509* certificate = NewCertificate(key, name, static_cast<X509*>(caCert_),
                                     static_cast<EVP_PKEY*>(caKey_), false, name);
  CertificateFiles files = WriteFiles(directory_, stem, certificate, key);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return files;
}

CertificateFiles TestCertificates::SelfSigned(const std::string& name, const std::string& stem) {
  EVP_PKEY* key = NewKey();
  X509* certificate = NewCertificate(key, name, nullptr, nullptr, false, name);
  CertificateFiles files = WriteFiles(directory_, stem, certificate, key);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return files;
}

std::string TestCertificates::PathFor(const std::string& fileName) const {
  return (std::filesystem::path(directory_) / fileName).string();
}

}  // namespace mirrane::testing
