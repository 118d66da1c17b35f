/*
 * Finds out through Winsock how a host responds to a TCP connection. ProbeTcp resolves the name
 * and tries the first address; Attempt connects without blocking, waits with select and closes the
 * socket. OfError turns the Winsock error into a Reach. Winsock must already be started when
 * ProbeTcp is called.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "reachability.h"

namespace mirrane::share {
namespace {

constexpr long kWaitMs = 3000;

Reach OfError(int error) {
  switch (error) {
    case 0:
      return Reach::kAccepted;
    case WSAECONNREFUSED:
      return Reach::kRefused;
    case WSAETIMEDOUT:
      return Reach::kNoAnswer;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return Reach::kUnreachable;
    default:
      return Reach::kUnknown;
  }
}

Reach Attempt(const addrinfo& address) {
  SOCKET handle = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (handle == INVALID_SOCKET) return Reach::kUnknown;
  u_long nonBlocking = 1;
  ::ioctlsocket(handle, FIONBIO, &nonBlocking);
  Reach reach = Reach::kAccepted;
  if (::connect(handle, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
    // Read at once, because a later Winsock call can replace the error.
    const int error = WSAGetLastError();
    // WSAEWOULDBLOCK means the connection is still being made; any other error is already final.
    if (error != WSAEWOULDBLOCK) {
      reach = OfError(error);
    } else {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(handle, &writable);
      // Winsock reports a failed connection in the exception set and a successful one in the
      // writable set. Without this set, a refusal would look like a timeout.
      FD_SET(handle, &failed);
      // Seconds and microseconds: 3000 ms becomes 3 and 0.
      timeval wait{kWaitMs / 1000, (kWaitMs % 1000) * 1000};
      // Winsock ignores the first argument.
      const int ready = ::select(0, nullptr, &writable, &failed, &wait);
      int result = 0;
      int length = sizeof result;
      if (ready == 0) {
        reach = Reach::kNoAnswer;
      } else if (ready < 0 || ::getsockopt(handle, SOL_SOCKET, SO_ERROR,
                                           reinterpret_cast<char*>(&result), &length) != 0) {
        reach = Reach::kUnknown;
      } else {
        // SO_ERROR holds 0 after a successful connection and the reason after a failed one.
        reach = OfError(result);
      }
    }
  }
  ::closesocket(handle);
  return reach;
}

}  // namespace

// Winsock is running: the library started it for the life of the command.
Reach ProbeTcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // WSANO_DATA is a name that exists but has no address. Other resolver errors, such as a
  // temporary failure, become kUnknown.
  if (resolved == WSAHOST_NOT_FOUND || resolved == WSANO_DATA) return Reach::kUnknownHost;
  if (resolved != 0 || found == nullptr) return Reach::kUnknown;
  // The address belongs to the resolver's list, so the list is freed only after the attempt.
  const Reach reach = Attempt(*found);
  ::freeaddrinfo(found);
  return reach;
}

}  // namespace mirrane::share
