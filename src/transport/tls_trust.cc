#include "transport/tls_trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>

#include "platform/block_device_image.h"

namespace mirrane {
namespace {

// How long a CA file that is a pipe may take to deliver its certificates and end.
constexpr std::chrono::milliseconds kCaPipeWait{5000};

}  // namespace

int AddPemCertificates(X509_STORE* store, const std::string& pem) {
  if (pem.empty() || pem.size() > kMaxCaFileSize) return 0;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return 0;
  int added = 0;
  for (;;) {
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (certificate == nullptr) break;  // the end of the text, or a block that is no certificate
    // A duplicate is refused by the store, and is trusted all the same.
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
    ++added;
  }
  ERR_clear_error();
  return added;
}

bool ReadCaFile(const std::wstring& path, std::string* pem) {
  std::string text;
  if (path.empty() || !platform::ReadSmallFile(path, kMaxCaFileSize, kCaPipeWait, &text)) {
    return false;
  }
  return TakeCaCertificates(std::move(text), pem);
}

bool TakeCaCertificates(std::string text, std::string* pem) {
  if (text.size() > kMaxCaFileSize) return false;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  if (!store || AddPemCertificates(store.get(), text) == 0) return false;
  *pem = std::move(text);
  return true;
}

}  // namespace mirrane
