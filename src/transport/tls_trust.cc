#include "transport/tls_trust.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace mirrane {

bool IsUsableCaFile(const std::string& utf8Path) {
  if (utf8Path.empty()) return false;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return false;
  bool usable = X509_STORE_load_locations(store, utf8Path.c_str(), nullptr) == 1;
  X509_STORE_free(store);
  ERR_clear_error();
  return usable;
}

}  // namespace mirrane
