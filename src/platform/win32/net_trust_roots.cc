// The roots of the Windows "ROOT" system store, for OpenSSL's verification.
#include <windows.h>
// windows.h first.
#include <wincrypt.h>

#include "platform/trust_roots.h"

namespace mirrane::platform {

SystemTrustRoots LoadSystemTrustRoots() {
  SystemTrustRoots roots;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return roots;
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = ::CertEnumCertificatesInStore(store, certificate)) != nullptr) {
    if (certificate->dwCertEncodingType & X509_ASN_ENCODING) {
      roots.derCertificates.emplace_back(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                                         certificate->cbCertEncoded);
    }
  }
  ::CertCloseStore(store, 0);
  return roots;
}

}  // namespace mirrane::platform
