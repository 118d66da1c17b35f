// Start-up of the TLS library, once per process.
#ifndef MIRRANE_TRANSPORT_SSL_LIBRARY_H_
#define MIRRANE_TRANSPORT_SSL_LIBRARY_H_

namespace mirrane {

// Initialises OpenSSL's SSL library and its error strings; safe to call more than once and
// from several threads. False when the library could not be initialised.
bool InitialiseSsl();

}  // namespace mirrane

#endif  // MIRRANE_TRANSPORT_SSL_LIBRARY_H_
