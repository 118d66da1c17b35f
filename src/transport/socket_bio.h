// An OpenSSL BIO over a platform socket. The TLS library's own socket BIO writes with plain
// write(), which raises SIGPIPE in the host's process when the device has gone; this one goes
// through the platform's socket calls, which never do.
//
// Writes can be collected: the records that one SSL_write makes of a large buffer are sent together
// (up to kCollectedBytes in one send) when the BIO is flushed, when that much has been collected,
// or before the BIO reads, so that nothing the peer waits for is held back while this side waits
// for the peer. A writer flushes (BIO_flush) once its buffer is written; a flush or a read that
// cannot send everything on the non-blocking socket asks to be retried when it is writable.
#ifndef MIRRANE_TRANSPORT_SOCKET_BIO_H_
#define MIRRANE_TRANSPORT_SOCKET_BIO_H_

#include <cstddef>

#include "platform/socket.h"

struct bio_st;

namespace mirrane {

// The most that is collected before it is sent: a reply of 1 MiB and its records' overhead.
inline constexpr std::size_t kCollectedBytes = (std::size_t{1} << 20) + (std::size_t{64} << 10);

// How a BIO writes: each write sent at once, or collected until a flush (see above).
enum class BioWrites { kDirect, kCollected };

// A new BIO on `socket` (not owned: freeing the BIO leaves the socket open); null on failure.
bio_st* NewSocketBio(platform::SocketHandle socket, BioWrites writes = BioWrites::kDirect);

}  // namespace mirrane

#endif  // MIRRANE_TRANSPORT_SOCKET_BIO_H_
