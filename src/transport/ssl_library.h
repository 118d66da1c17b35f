// Process-wide start of the TLS library.
#ifndef MIRRANE_TRANSPORT_SSL_LIBRARY_H_
#define MIRRANE_TRANSPORT_SSL_LIBRARY_H_

namespace mirrane {

// Loads OpenSSL's algorithms and error strings; safe to call more than once.
void InitialiseSslLibrary();

}  // namespace mirrane

#endif  // MIRRANE_TRANSPORT_SSL_LIBRARY_H_
