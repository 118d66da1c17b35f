// An OpenSSL BIO over a platform socket. The TLS library's own socket BIO writes with plain
// write(), which raises SIGPIPE in the host's process when the device has gone; this one goes
// through the platform's socket calls, which never do.
#ifndef MIRRANE_TRANSPORT_SOCKET_BIO_H_
#define MIRRANE_TRANSPORT_SOCKET_BIO_H_

#include "platform/socket.h"

struct bio_st;

namespace mirrane {

// A new BIO on `socket` (not owned: freeing the BIO leaves the socket open); null on failure.
bio_st* NewSocketBio(platform::SocketHandle socket);

}  // namespace mirrane

#endif  // MIRRANE_TRANSPORT_SOCKET_BIO_H_
