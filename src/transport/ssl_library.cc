/*
 * Initialises OpenSSL with its error texts loaded and without reading any OpenSSL configuration
 * file.
 */
#include "transport/ssl_library.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace mirrane {

void InitialiseSslLibrary() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_NO_LOAD_CONFIG,
                   nullptr);
}

}  // namespace mirrane
