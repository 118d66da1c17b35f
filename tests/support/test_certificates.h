// Certificates made at test time: a CA, leaf certificates signed by it and self-signed ones,
// written as PEM files into a temporary directory that is removed with the factory.
#ifndef MIRRANE_TESTS_SUPPORT_TEST_CERTIFICATES_H_
#define MIRRANE_TESTS_SUPPORT_TEST_CERTIFICATES_H_

#include <string>

namespace mirrane::testing {

struct CertificateFiles {
  std::string certificatePath;  // PEM certificate (for a leaf: the leaf alone)
  std::string keyPath;          // PEM private key, unencrypted
  std::string sha256;           // fingerprint of the certificate, 64 upper-case hex digits
};

class TestCertificates {
 public:
  // Creates the directory and the CA ("Mirrane Test CA", an EC P-256 key, valid one day).
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& directory() const { return directory_; }
  const CertificateFiles& ca() const { return ca_; }

  // A server certificate signed by the CA whose subject alternative name is `name`: an IP
  // address when `name` is dotted IPv4 or IPv6 text ("::1"), a DNS name otherwise. `stem` names the
  // files.
  CertificateFiles IssueLeaf(const std::string& name, const std::string& stem);
  // The same, signed by its own key.
  CertificateFiles SelfSigned(const std::string& name, const std::string& stem);
  // A file path inside the directory (for files a test writes itself).
  std::string PathFor(const std::string& fileName) const;

 private:
  std::string directory_;
  CertificateFiles ca_;
  void* caKey_ = nullptr;   // EVP_PKEY*
  void* caCert_ = nullptr;  // X509*
};

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_SUPPORT_TEST_CERTIFICATES_H_
