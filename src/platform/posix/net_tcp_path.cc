// What Linux measured on a TCP connection. Apart from the other socket code: the C library's
// <netinet/tcp.h> describes an older, shorter tcp_info than the kernel's <linux/tcp.h>.
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/socket.h"

#if defined(__linux__)
#include <linux/tcp.h>
#endif

namespace mirrane::platform {

bool GetTcpPathInfo(SocketHandle socket, TcpPathInfo* info) {
#if defined(__linux__)
  tcp_info kernel{};
  socklen_t length = sizeof(kernel);
  if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &kernel, &length) != 0) {
    return false;
  }
  // The smoothed round trip: the lowest one is kept for minutes and misses a path that got
  // longer. An older kernel fills a shorter structure: the fields it leaves out stay zero.
  info->roundTripMicroseconds = kernel.tcpi_rtt;
  info->bytesReceived = kernel.tcpi_bytes_received;
  return true;
#else
  (void)socket;
  (void)info;
  return false;
#endif
}

}  // namespace mirrane::platform
